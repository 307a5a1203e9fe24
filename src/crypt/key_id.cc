/*
 * Builds key identities from text, refusing only the empty string, and renders them in quoted form
 * for diagnostics.
 */
#include "crypt/key_id.h"

#include "crypt/crypt_error.h"

namespace tolvek_crypt {

tolvek_core::Result<KeyId, KeyError> KeyId::make(std::string_view text) {
  if (text.empty()) return tolvek_core::Err{KeyError::empty_key_id()};
  return KeyId(std::string(text));
}

std::string KeyId::debug() const { return "KeyId(" + debug_quote(text_) + ")"; }

}  // namespace tolvek_crypt
