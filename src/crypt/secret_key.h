// SecretKey: exactly 32 bytes of AES-256 key material.
//
// Ownership: the key owns one heap buffer holding the bytes; it can be moved
// (the buffer changes hands, no copy of the bytes is made) but never copied.
// The bytes are overwritten with zeros before the buffer is freed, so a key
// released through the last SharedSecretKey reference is wiped as well.
// A moved-from key holds nothing; using its bytes is a programming error.
//
// Thread safety: a key is immutable after construction; concurrent reads of
// one key (and of one SharedSecretKey) are safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"
#include "crypt/crypt_error.h"

namespace tolvek_crypt {

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  // Copies `bytes` into a fresh key; CryptError::KeyLength unless exactly 32.
  // The caller remains responsible for wiping its own copy.
  static tolvek_core::Result<SecretKey, CryptError> from_bytes(std::span<const std::uint8_t> bytes);

  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  // The key bytes; valid while this key lives. Aborts on a moved-from key.
  std::span<const std::uint8_t, kSize> bytes() const;

  // Never shows the material.
  std::string debug() const { return "SecretKey(..)"; }

 private:
  explicit SecretKey(std::uint8_t* bytes) : bytes_(bytes) {}
  void release() noexcept;

  std::uint8_t* bytes_;  // owned, kSize bytes; null once moved from
};

// A key held by several owners (the class keys of a hydrator): the last
// reference to go destroys, and so wipes, the key.
using SharedSecretKey = std::shared_ptr<const SecretKey>;

inline SharedSecretKey share(SecretKey key) { return std::make_shared<const SecretKey>(std::move(key)); }

namespace testing {
// Called with the key buffer right after it was zeroed and before it is
// freed, so tests can observe that every key is wiped on release. Pass
// nullptr to remove. Not for production use; the hook must be thread-safe.
using KeyWipeHook = void (*)(std::span<const std::uint8_t, SecretKey::kSize> wiped);
void set_key_wipe_hook(KeyWipeHook hook);
}  // namespace testing

}  // namespace tolvek_crypt
