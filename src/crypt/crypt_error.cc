/*
 * Builds the KeyError variants that carry data and renders both error types, as a sentence in
 * display and in variant notation in debug. Each factory fills the fields its kind uses and leaves
 * the others at their defaults. Equality compares all fields, so a stray value in an unused one
 * would make two otherwise equal errors differ. A new kind needs a case in both switches of its
 * class, or it gets the unknown text after them.
 */
#include "crypt/crypt_error.h"

#include <cstdio>

namespace tolvek_crypt {

std::string CryptError::display() const {
  switch (kind_) {
    case Kind::KeyLength:
      return "secret key must be exactly 32 bytes";
    case Kind::Randomness:
      return "cryptographic randomness is unavailable";
    case Kind::BadBlobHeader:
      return "invalid encrypted blob header";
    case Kind::BadLogHeader:
      return "invalid encrypted log record header";
    case Kind::UnsupportedAlgorithm:
      // to_string promotes the byte to int, so algorithm 2 prints as "2" and not as a control
      // character.
      return "unsupported encrypted blob algorithm " + std::to_string(algorithm_);
    case Kind::LengthMismatch:
      return "encrypted blob length does not match its header";
    case Kind::Encrypt:
      return "encryption failed";
    case Kind::Authentication:
      return "authentication failed";
    case Kind::TooLarge:
      return "plaintext is too large to encrypt";
  }
  // With no default label in the switch, compilers can warn about an enumerator without a case;
  // this line covers values outside the enum.
  return "unknown cryptographic error";
}

std::string CryptError::debug() const {
  switch (kind_) {
    case Kind::KeyLength:
      return "KeyLength";
    case Kind::Randomness:
      return "Randomness";
    case Kind::BadBlobHeader:
      return "BadBlobHeader";
    case Kind::BadLogHeader:
      return "BadLogHeader";
    case Kind::UnsupportedAlgorithm:
      return "UnsupportedAlgorithm(" + std::to_string(algorithm_) + ")";
    case Kind::LengthMismatch:
      return "LengthMismatch";
    case Kind::Encrypt:
      return "Encrypt";
    case Kind::Authentication:
      return "Authentication";
    case Kind::TooLarge:
      return "TooLarge";
  }
  return "Unknown";
}

KeyError KeyError::no_epoch(KeyId key, std::uint32_t epoch) {
  KeyError e(Kind::NoEpoch);
  // The parameter is the factory's own object, so moving from it leaves a KeyId the caller passed
  // by name untouched.
  e.key_ = std::move(key);
  e.epoch_ = epoch;
  return e;
}

KeyError KeyError::no_current_epoch(KeyId key) {
  KeyError e(Kind::NoCurrentEpoch);
  e.key_ = std::move(key);
  return e;
}

KeyError KeyError::unsupported_source(KeyId key) {
  KeyError e(Kind::UnsupportedSource);
  e.key_ = std::move(key);
  return e;
}

KeyError KeyError::unreadable(KeyId key, std::string reason) {
  KeyError e(Kind::Unreadable);
  e.key_ = std::move(key);
  e.reason_ = std::move(reason);
  return e;
}

KeyError KeyError::bad_material(KeyId key) {
  KeyError e(Kind::BadMaterial);
  e.key_ = std::move(key);
  return e;
}

// Both arguments have the same type, so a swap would compile unnoticed: (2, 5) displays as
// "wrapped key uses epoch 2, expected 5". The found epoch shares epoch_ with NoEpoch.
KeyError KeyError::epoch_mismatch(std::uint32_t found, std::uint32_t expected) {
  KeyError e(Kind::EpochMismatch);
  e.epoch_ = found;
  e.expected_ = expected;
  return e;
}

// Keeps the whole inner error, so its kind and algorithm byte remain available through inner().
KeyError KeyError::crypt(CryptError inner) {
  KeyError e(Kind::Crypt);
  e.inner_ = inner;
  return e;
}

std::string KeyError::display() const {
  // Worked out before the switch for every kind, including those without a key, hence the test
  // before dereferencing. The factories set key_ for each kind whose text uses it.
  const std::string key = key_ ? key_->display() : std::string();
  switch (kind_) {
    case Kind::EmptyKeyId:
      return "key identity must not be empty";
    case Kind::NoEpoch:
      return "key " + key + " has no material for epoch " + std::to_string(epoch_);
    case Kind::NoCurrentEpoch:
      return "key " + key + " has no current epoch";
    case Kind::BadWrappedKey:
      return "wrapped key did not contain a 256-bit key";
    case Kind::UnsupportedSource:
      return "key " + key +
             " names a key source this build cannot resolve; file: and env: are always available";
    case Kind::Unreadable:
      return "key " + key + " could not be read: " + reason_;
    case Kind::BadMaterial:
      return "key " + key + " does not hold 32 bytes of key material (raw or 64 hex characters)";
    case Kind::EpochMismatch:
      return "wrapped key uses epoch " + std::to_string(epoch_) + ", expected " + std::to_string(expected_);
    case Kind::Crypt:
      return inner_ ? inner_->display() : std::string();
  }
  return "unknown key error";
}

std::string KeyError::debug() const {
  const std::string key = key_ ? key_->debug() : std::string();
  switch (kind_) {
    case Kind::EmptyKeyId:
      return "EmptyKeyId";
    case Kind::NoEpoch:
      return "NoEpoch(" + key + ", " + std::to_string(epoch_) + ")";
    case Kind::NoCurrentEpoch:
      return "NoCurrentEpoch(" + key + ")";
    case Kind::BadWrappedKey:
      return "BadWrappedKey";
    case Kind::UnsupportedSource:
      return "UnsupportedSource(" + key + ")";
    case Kind::Unreadable:
      // The reason is free text; unquoted, a comma or parenthesis in it would blend into the
      // surrounding notation.
      return "Unreadable(" + key + ", " + debug_quote(reason_) + ")";
    case Kind::BadMaterial:
      return "BadMaterial(" + key + ")";
    case Kind::EpochMismatch:
      return "EpochMismatch(" + std::to_string(epoch_) + ", " + std::to_string(expected_) + ")";
    case Kind::Crypt:
      // Nests the inner notation: algorithm 2 gives "Crypt(UnsupportedAlgorithm(2))", whereas
      // display shows the inner sentence alone.
      return "Crypt(" + (inner_ ? inner_->debug() : std::string()) + ")";
  }
  return "Unknown";
}


}  // namespace tolvek_crypt
