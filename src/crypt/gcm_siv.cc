#include "crypt/gcm_siv.h"

#include <string.h>

#include "crypt/gcrypt_handle.h"

namespace tolvek_crypt {
namespace {

using internal::GcmSivCipher;
using tolvek_core::Err;

// libgcrypt treats a null input as "in place"; for empty inputs we hand it a
// real (unused) byte instead of whatever data() of an empty span holds.
std::uint8_t g_empty_byte = 0;

const std::uint8_t* or_dummy(std::span<const std::uint8_t> s) { return s.empty() ? &g_empty_byte : s.data(); }

}  // namespace

tolvek_core::Result<std::vector<std::uint8_t>, CryptError> gcm_siv_seal(
    const SecretKey& key, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> plaintext) {
  const CryptError refused(CryptError::Kind::Encrypt);
  GcmSivCipher cipher(key.bytes(), nonce);
  if (!cipher.ok()) return Err{refused};
  gcry_cipher_hd_t hd = cipher.get();
  if (!aad.empty() && gcry_cipher_authenticate(hd, aad.data(), aad.size()) != 0) return Err{refused};

  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  // GCM-SIV is two-pass: libgcrypt wants to be told that the next data call
  // is the only one before it sees the plaintext.
  if (gcry_cipher_final(hd) != 0 ||
      gcry_cipher_encrypt(hd, out.data(), plaintext.size(), or_dummy(plaintext), plaintext.size()) != 0 ||
      gcry_cipher_gettag(hd, out.data() + plaintext.size(), kTagSize) != 0) {
    return Err{refused};
  }
  return out;
}

tolvek_core::Result<std::vector<std::uint8_t>, CryptError> gcm_siv_open(
    const SecretKey& key, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> sealed) {
  const CryptError refused(CryptError::Kind::Authentication);
  // Too short to hold a tag: refuse without setting up the cipher at all.
  if (sealed.size() < kTagSize) return Err{refused};
  const std::size_t len = sealed.size() - kTagSize;
  const auto ciphertext = sealed.first(len);
  const auto tag = sealed.subspan(len);

  GcmSivCipher cipher(key.bytes(), nonce);
  if (!cipher.ok()) return Err{refused};
  gcry_cipher_hd_t hd = cipher.get();
  if (!aad.empty() && gcry_cipher_authenticate(hd, aad.data(), aad.size()) != 0) return Err{refused};
  // The tag must be known before decrypting: decrypt then verifies it and
  // fails with GPG_ERR_CHECKSUM on a mismatch.
  if (gcry_cipher_set_decryption_tag(hd, tag.data(), tag.size()) != 0 || gcry_cipher_final(hd) != 0) {
    return Err{refused};
  }
  std::vector<std::uint8_t> out(len);
  std::uint8_t* dst = out.empty() ? &g_empty_byte : out.data();
  if (gcry_cipher_decrypt(hd, dst, len, or_dummy(ciphertext), len) != 0) {
    // Whatever was decrypted did not authenticate; it must not linger.
    if (!out.empty()) explicit_bzero(out.data(), out.size());
    return Err{refused};
  }
  return out;
}

}  // namespace tolvek_crypt
