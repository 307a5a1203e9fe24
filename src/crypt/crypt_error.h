// CryptError and KeyError: the error vocabulary of the cryptographic module
// and of keyrings. Each variant has one fixed display text; KeyError::Crypt
// wraps a CryptError and displays exactly the inner text.
//
// Ownership: plain values. Thread safety: immutable; safe to share.
#pragma once

#include "core/debug_quote.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "crypt/key_id.h"

namespace tolvek_crypt {

class CryptError {
 public:
  // In declaration order; the order is part of the vocabulary.
  enum class Kind : std::uint8_t {
    KeyLength,             // "secret key must be exactly 32 bytes"
    Randomness,            // "cryptographic randomness is unavailable"
    BadBlobHeader,         // "invalid encrypted blob header"
    BadLogHeader,          // "invalid encrypted log record header"
    UnsupportedAlgorithm,  // "unsupported encrypted blob algorithm {}"
    LengthMismatch,        // "encrypted blob length does not match its header"
    Encrypt,               // "encryption failed"
    Authentication,        // "authentication failed"
    TooLarge,              // "plaintext is too large to encrypt"
  };

  // Every kind but UnsupportedAlgorithm, which carries its byte.
  constexpr explicit CryptError(Kind kind) : kind_(kind) {}
  static constexpr CryptError unsupported_algorithm(std::uint8_t algorithm) {
    CryptError e(Kind::UnsupportedAlgorithm);
    e.algorithm_ = algorithm;
    return e;
  }

  Kind kind() const { return kind_; }
  // The algorithm byte of UnsupportedAlgorithm; 0 for the other kinds.
  std::uint8_t algorithm() const { return algorithm_; }

  std::string display() const;
  std::string to_string() const { return display(); }
  // Rust's derived Debug form, e.g. "Authentication" or
  // "UnsupportedAlgorithm(2)".
  std::string debug() const;

  friend bool operator==(const CryptError&, const CryptError&) = default;

 private:
  Kind kind_;
  std::uint8_t algorithm_ = 0;
};

class KeyError {
 public:
  // In declaration order.
  enum class Kind : std::uint8_t {
    EmptyKeyId,         // "key identity must not be empty"
    NoEpoch,            // "key {} has no material for epoch {}"
    NoCurrentEpoch,     // "key {} has no current epoch"
    BadWrappedKey,      // "wrapped key did not contain a 256-bit key"
    UnsupportedSource,  // "key {} names a key source this build cannot resolve; ..."
    Unreadable,         // "key {} could not be read: {}"
    BadMaterial,        // "key {} does not hold 32 bytes of key material ..."
    EpochMismatch,      // "wrapped key uses epoch {}, expected {}"
    Crypt,              // the CryptError's own text
  };

  static KeyError empty_key_id() { return KeyError(Kind::EmptyKeyId); }
  static KeyError no_epoch(KeyId key, std::uint32_t epoch);
  static KeyError no_current_epoch(KeyId key);
  static KeyError bad_wrapped_key() { return KeyError(Kind::BadWrappedKey); }
  static KeyError unsupported_source(KeyId key);
  static KeyError unreadable(KeyId key, std::string reason);
  static KeyError bad_material(KeyId key);
  static KeyError epoch_mismatch(std::uint32_t found, std::uint32_t expected);
  static KeyError crypt(CryptError inner);

  Kind kind() const { return kind_; }
  // Payload accessors; each returns the neutral value for kinds without it.
  const std::optional<KeyId>& key() const { return key_; }
  std::uint32_t epoch() const { return epoch_; }                     // NoEpoch; found for EpochMismatch
  std::uint32_t expected() const { return expected_; }               // EpochMismatch
  const std::string& reason() const { return reason_; }              // Unreadable
  const std::optional<CryptError>& inner() const { return inner_; }  // Crypt

  std::string display() const;
  std::string to_string() const { return display(); }
  // Rust's derived Debug form, e.g. NoEpoch(KeyId("k"), 3).
  std::string debug() const;

  friend bool operator==(const KeyError&, const KeyError&) = default;

 private:
  explicit KeyError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<KeyId> key_;
  std::uint32_t epoch_ = 0;
  std::uint32_t expected_ = 0;
  std::string reason_;
  std::optional<CryptError> inner_;
};

inline std::ostream& operator<<(std::ostream& os, const CryptError& e) { return os << e.display(); }
inline std::ostream& operator<<(std::ostream& os, const KeyError& e) { return os << e.display(); }

// Debug forms quote texts with the library-wide quoting rule.
using tolvek_core::debug_quote;

}  // namespace tolvek_crypt
