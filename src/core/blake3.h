// BLAKE3-256 hashing: one-shot digests and an incremental hasher.
//
// Thread safety: `Blake3Hasher` is a plain value; one instance must not be
// used by two threads at once. The free functions are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvek_core {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher();
  Blake3Hasher& update(std::span<const std::uint8_t> bytes);
  Blake3Hasher& update(std::string_view text);
  // Returns the 32-byte digest of everything added so far; the hasher may
  // keep taking input afterwards.
  Blake3Digest finalize() const;

 private:
  // Opaque storage for the C library's hasher state (blake3_hasher is 1912
  // bytes on x86-64); checked against the real size in the .cc file.
  alignas(8) std::uint8_t state_[1920];
};

Blake3Digest blake3(std::span<const std::uint8_t> bytes);
Blake3Digest blake3(std::string_view text);

// Lower-case hexadecimal of any byte string.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace tolvek_core
