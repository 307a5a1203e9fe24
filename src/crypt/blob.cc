/*
 * Parses and opens one encrypted container held wholly in memory. decrypt_blob has
 * parse_blob_header reject a bad magic, algorithm or length, then cuts the input at fixed offsets
 * for gcm_siv_open. Those cuts rely on the length check, since a blob that passes it has at least
 * 49 bytes.
 */
#include "crypt/blob.h"

#include <cstring>
#include <limits>

#include "crypt/gcm_siv.h"

namespace tolvek_crypt {
namespace {

using tolvek_core::Err;

constexpr char kMagic[8] = {'T', 'O', 'L', 'V', 'E', 'K', 'B', '1'};

// The first byte is the most significant: 00 00 01 02 gives 258. Beyond 8 bytes the leading ones
// would be shifted out.
std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

}  // namespace

tolvek_core::Result<BlobHeader, CryptError> parse_blob_header(std::span<const std::uint8_t> blob) {
  // The size is tested first, so memcmp and the fixed offsets below stay inside the blob.
  if (blob.size() < kBlobHeaderSize || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0) {
    return Err{CryptError(CryptError::Kind::BadBlobHeader)};
  }
  const std::uint8_t algorithm = blob[8];
  if (algorithm != kBlobAlgorithmAes256GcmSiv) return Err{CryptError::unsupported_algorithm(algorithm)};

  BlobHeader header;
  header.epoch = static_cast<std::uint32_t>(read_be(blob.subspan(9, 4)));
  header.plaintext_len = read_be(blob.subspan(13, 8));
  // L + 49 must not wrap: a length field within 49 of 2^64 can never match.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (header.plaintext_len > kMax - kBlobOverhead ||
      header.plaintext_len + kBlobOverhead != static_cast<std::uint64_t>(blob.size())) {
    return Err{CryptError(CryptError::Kind::LengthMismatch)};
  }
  return header;
}

tolvek_core::Result<std::vector<std::uint8_t>, CryptError> decrypt_blob(const SecretKey& key,
                                                                        std::span<const std::uint8_t> blob) {
  // The header is checked in full before any decryption is attempted.
  TOLVEK_TRY([[maybe_unused]] const BlobHeader header, parse_blob_header(blob));
  const auto aad = blob.first(kBlobHeaderSize);
  const auto nonce = blob.subspan(kBlobHeaderSize).first<kNonceSize>();
  // Starts at byte 33 and holds L + 16 bytes; with L = 0 just the tag remains.
  return gcm_siv_open(key, nonce, aad, blob.subspan(kBlobHeaderSize + kNonceSize));
}

}  // namespace tolvek_crypt
