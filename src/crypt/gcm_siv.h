// AES-256-GCM-SIV (RFC 8452) as single seal and open operations with an
// explicit nonce, on top of libgcrypt. The deterministic seal and the blob
// container are built on these two calls.
//
// Ownership: inputs are borrowed for the call; outputs are fresh buffers.
// Thread safety: pure functions; each call sets up its own cipher context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "crypt/crypt_error.h"
#include "crypt/secret_key.h"

namespace tolvek_crypt {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Returns the ciphertext (as long as `plaintext`) followed by the 16-byte tag,
// or CryptError::Encrypt when the cipher refuses.
tolvek_core::Result<std::vector<std::uint8_t>, CryptError> gcm_siv_seal(
    const SecretKey& key, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> plaintext);

// Opens ciphertext-and-tag; CryptError::Authentication when `sealed` is
// shorter than a tag or does not authenticate. No plaintext of a failed open
// ever leaves this function: the scratch buffer is wiped.
tolvek_core::Result<std::vector<std::uint8_t>, CryptError> gcm_siv_open(
    const SecretKey& key, std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> sealed);

}  // namespace tolvek_crypt
