/*
 * Wraps the BLAKE3 C library's hasher in a class that keeps the library's state in a plain byte
 * array. The constructor creates the state in place, update feeds it and finalize copies a digest
 * out; the one-shot functions run these steps on a temporary hasher.
 */
#include "core/blake3.h"

#include <blake3.h>

#include <new>

namespace tolvek_core {

// The placement new in the constructor relies on both checks: a larger state would be written past
// the end of state_.
static_assert(sizeof(blake3_hasher) <= 1920, "Blake3Hasher storage too small");
static_assert(alignof(blake3_hasher) <= 8, "Blake3Hasher storage misaligned");

namespace {
// The array's address has to be laundered to reach the hasher object created inside it.
blake3_hasher* state(std::uint8_t* p) { return std::launder(reinterpret_cast<blake3_hasher*>(p)); }
const blake3_hasher* state(const std::uint8_t* p) {
  return std::launder(reinterpret_cast<const blake3_hasher*>(p));
}
}  // namespace

Blake3Hasher::Blake3Hasher() {
  new (state_) blake3_hasher;
  blake3_hasher_init(state(state_));
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(state(state_), bytes.data(), bytes.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view text) {
  blake3_hasher_update(state(state_), text.data(), text.size());
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(state(state_), out.data(), out.size());
  return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> bytes) { return Blake3Hasher().update(bytes).finalize(); }

Blake3Digest blake3(std::string_view text) { return Blake3Hasher().update(text).finalize(); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High four bits first, so the byte 0x3f becomes "3f".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace tolvek_core
