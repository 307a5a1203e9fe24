// KeyId: the identity of a key (a protection-class key, the key-encryption
// key of a key manifest, or any key asked of a keyring), a non-empty text
// with no further structure.
//
// Ownership: a plain value that owns a copy of its text.
// Thread safety: immutable after construction; safe to share across threads.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tolvek_crypt {

class KeyError;

class KeyId {
 public:
  // Copies `text`; fails with KeyError::EmptyKeyId when it is empty. Nothing
  // else is checked: blanks, colons and any other characters are kept.
  // (Include "crypt/crypt_error.h" to use the result.)
  static tolvek_core::Result<KeyId, KeyError> make(std::string_view text);

  // The display form: the text itself.
  const std::string& display() const { return text_; }
  const std::string& to_string() const { return text_; }
  // Rust's derived Debug form of the newtype: KeyId("text").
  std::string debug() const;

  friend bool operator==(const KeyId&, const KeyId&) = default;
  friend auto operator<=>(const KeyId&, const KeyId&) = default;

 private:
  explicit KeyId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace tolvek_crypt
