// Internal to the crypt module: one-time libgcrypt initialisation and an
// owning handle for one AES-256-GCM-SIV cipher context.
//
// Ownership: GcmSivCipher owns its gcry_cipher_hd_t and closes it (libgcrypt
// wipes the expanded key schedule on close). Not copyable.
// Thread safety: gcrypt_ready() may be called from any thread (the check runs
// once); one GcmSivCipher must not be used by two threads at once.
#pragma once

#include <gcrypt.h>

#include <cstdint>
#include <span>

namespace tolvek_crypt::internal {

// True when a libgcrypt with the GCM-SIV mode (1.10 or later) is loaded.
bool gcrypt_ready();

class GcmSivCipher {
 public:
  // Opens an AES-256 GCM-SIV context, keys it and sets the nonce; on any
  // failure the returned cipher is not ok().
  GcmSivCipher(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce);
  ~GcmSivCipher();
  GcmSivCipher(const GcmSivCipher&) = delete;
  GcmSivCipher& operator=(const GcmSivCipher&) = delete;

  bool ok() const { return hd_ != nullptr; }
  gcry_cipher_hd_t get() const { return hd_; }

 private:
  gcry_cipher_hd_t hd_ = nullptr;
};

}  // namespace tolvek_crypt::internal
