// Deterministic sealing of short values: AES-256-GCM-SIV under one fixed
// nonce, so equal (key, associated data, plaintext) always give equal bytes.
// That is what lets sealed values be compared, indexed and looked up.
//
// Ownership: inputs are borrowed for the call; outputs are fresh buffers.
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "crypt/crypt_error.h"
#include "crypt/gcm_siv.h"
#include "crypt/secret_key.h"

namespace tolvek_crypt {

// The nonce of every deterministic seal and open: twelve zero bytes. It is a
// format constant, the same wherever sealed values are exchanged; changing
// it makes every value sealed so far unopenable. Reusing one nonce is sound
// for GCM-SIV by design (it only reveals equality of identical inputs, which
// is exactly the property we want here).
inline constexpr std::array<std::uint8_t, kNonceSize> kDeterministicNonce{};

// Ciphertext (as long as `plaintext`) followed by the 16-byte tag, no header
// and no nonce; CryptError::Encrypt when the cipher refuses.
tolvek_core::Result<std::vector<std::uint8_t>, CryptError> seal_deterministic(
    const SecretKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);

// The plaintext, or CryptError::Authentication when `sealed` is shorter than
// 16 bytes or does not authenticate under `key` and `aad`.
tolvek_core::Result<std::vector<std::uint8_t>, CryptError> open_deterministic(
    const SecretKey& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

}  // namespace tolvek_crypt
