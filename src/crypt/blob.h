// Reader of the encrypted blob container ("TOLVEKB1") in which storage may
// keep blobs. The library only reads containers, it never writes one.
//
// Layout (numbers big-endian): magic "TOLVEKB1" (8), algorithm (1, only 1 =
// AES-256-GCM-SIV), epoch (4), plaintext length L (8), nonce (12), then L
// bytes of ciphertext and the 16-byte tag. The 21 header bytes are the
// associated data, so every header byte is authenticated. A container of L
// plaintext bytes is exactly L + 49 bytes long.
//
// Ownership: inputs are borrowed; outputs are fresh buffers.
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.h"
#include "crypt/crypt_error.h"
#include "crypt/secret_key.h"

namespace tolvek_crypt {

inline constexpr std::size_t kBlobHeaderSize = 21;
// Header, nonce and tag: the bytes of a container beyond its plaintext.
inline constexpr std::size_t kBlobOverhead = 49;
inline constexpr std::uint8_t kBlobAlgorithmAes256GcmSiv = 1;

struct BlobHeader {
  std::uint32_t epoch = 0;          // storage-key epoch the blob was sealed under
  std::uint64_t plaintext_len = 0;  // L

  friend bool operator==(const BlobHeader&, const BlobHeader&) = default;
};

// Checks, in order: at least 21 bytes and the magic (BadBlobHeader), the
// algorithm byte (UnsupportedAlgorithm), the total length L + 49 computed
// without overflow (LengthMismatch). Decrypts nothing.
tolvek_core::Result<BlobHeader, CryptError> parse_blob_header(std::span<const std::uint8_t> blob);

// The same checks, then opens the container with `key`; a failed
// authentication is CryptError::Authentication.
tolvek_core::Result<std::vector<std::uint8_t>, CryptError> decrypt_blob(const SecretKey& key,
                                                                        std::span<const std::uint8_t> blob);

}  // namespace tolvek_crypt
