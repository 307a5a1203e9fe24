/*
 * Trims libpq message text and masks a secret in it.
 */
#include "store/postgres/handle.h"

namespace tolvek_store {

std::string pg_message(std::string_view text, std::string_view secret) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  std::string out(text);
  if (secret.empty()) return out;
  for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
    out.replace(at, secret.size(), "********");
    // Resuming after the eight asterisks keeps a secret such as "*" from matching its own mask
    // forever.
    at += 8;
  }
  return out;
}

}  // namespace tolvek_store
