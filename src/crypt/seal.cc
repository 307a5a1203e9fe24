/*
 * Binds the GCM-SIV seal and open calls to the same constant nonce, so what one produces the other
 * can open under equal key and associated data.
 */
#include "crypt/seal.h"

namespace tolvek_crypt {

tolvek_core::Result<std::vector<std::uint8_t>, CryptError> seal_deterministic(
    const SecretKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  return gcm_siv_seal(key, kDeterministicNonce, aad, plaintext);
}

tolvek_core::Result<std::vector<std::uint8_t>, CryptError> open_deterministic(
    const SecretKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  return gcm_siv_open(key, kDeterministicNonce, aad, sealed);
}

}  // namespace tolvek_crypt
