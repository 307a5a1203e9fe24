/*
 * Ids come from checked text or from hashing, and both routes end in BlobId's private constructor,
 * which tests nothing, so from_hex must finish its length and digit tests first.
 */
#include "store/blob_id.h"

#include "core/blake3.h"

namespace tolvek_store {
namespace {

constexpr std::size_t kHexLen = 64;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<BlobId> BlobId::from_hex(std::string_view text) {
  if (text.size() != kHexLen) return std::nullopt;
  for (char c : text) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  return BlobId(std::string(text));
}

BlobId digest(ByteView bytes) { return BlobId(tolvek_core::to_hex(tolvek_core::blake3(bytes))); }

}  // namespace tolvek_store
