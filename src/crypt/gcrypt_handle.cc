#include "crypt/gcrypt_handle.h"

namespace tolvek_crypt::internal {

bool gcrypt_ready() {
  // gcry_check_version also runs libgcrypt's global initialisation; a static
  // local makes that happen exactly once even with concurrent first callers.
  // As a library we leave secure-memory and finish-initialisation choices to
  // the application that hosts us.
  static const bool ready = gcry_check_version("1.10.0") != nullptr;
  return ready;
}

GcmSivCipher::GcmSivCipher(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce) {
  if (!gcrypt_ready()) return;
  gcry_cipher_hd_t hd = nullptr;
  if (gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0) return;
  if (gcry_cipher_setkey(hd, key.data(), key.size()) != 0 ||
      gcry_cipher_setiv(hd, nonce.data(), nonce.size()) != 0) {
    gcry_cipher_close(hd);
    return;
  }
  hd_ = hd;
}

GcmSivCipher::~GcmSivCipher() {
  if (hd_ != nullptr) gcry_cipher_close(hd_);
}

}  // namespace tolvek_crypt::internal
