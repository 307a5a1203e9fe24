// Random values for the property and robustness tests: every variant, with
// payloads drawn half the time from edge pools (NaN payloads, signed zeros,
// integer extremes, strings with 00 and FF bytes) so that equal and adjacent
// values occur often.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/value.h"

namespace tolvek_core::testing {

// A single generator, seeded by the caller, feeds the draws, so one seed and one order of calls
// replay the same values in a given build. value() picks a variant first and then asks the edge
// helpers for its payload, and those helpers toss a coin between a fixed pool and raw random bits.
// Since the state is shared, an added or removed draw changes what later calls return.
class ValueGen {
 public:
  explicit ValueGen(uint64_t seed) : rng_(seed) {}

  uint64_t u64() { return rng_(); }
  // Yields 0 to n - 1. n must not be zero, as the remainder would be undefined.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool coin() { return (rng_() & 1) != 0; }

  uint64_t edge_u64() {
    static constexpr uint64_t kPool[] = {0,
                                         1,
                                         2,
                                         0x7F,
                                         0x80,
                                         0xFF,
                                         0x7FFFFFFFFFFFFFFF,
                                         0x8000000000000000,
                                         0xFFFFFFFFFFFFFFFE,
                                         0xFFFFFFFFFFFFFFFF,
                                         uint64_t{1} << 42,
                                         uint64_t{1} << 56};
    return coin() ? kPool[below(std::size(kPool))] : u64();
  }

  uint64_t edge_double_bits() {
    static constexpr uint64_t kPool[] = {
        0x0000000000000000, 0x8000000000000000,  // +0.0, -0.0
        0x7FF0000000000000, 0xFFF0000000000000,  // +inf, -inf
        0x7FF8000000000000, 0xFFF8000000000000,  // quiet NaNs
        0x7FF0000000000001, 0xFFF0000000000001,  // signalling NaNs
        0x7FFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF,  // NaNs with full payloads
        0x0000000000000001, 0x8000000000000001,  // denormals
        0x3FF0000000000000, 0xBFF0000000000000,  // +1.0, -1.0
    };
    return coin() ? kPool[below(std::size(kPool))] : u64();
  }

  // Joins zero to five pieces. With utf8 set, whole characters are picked, so multi-byte sequences
  // are never cut and the text stays valid UTF-8.
  std::string edge_bytes(bool utf8) {
    static constexpr const char* kAlphabet[] = {"a", "b", "\x00", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80"};
    std::string out;
    const size_t n = below(6);
    for (size_t i = 0; i < n; ++i) {
      if (utf8) {
        const char* piece = kAlphabet[below(std::size(kAlphabet))];
        // The "\x00" piece measures as length 0 because its first byte ends the C string, so it is
        // appended with length 1; otherwise zero bytes would never appear in the text.
        out.append(piece, piece[0] == 0 ? 1 : std::char_traits<char>::length(piece));
      } else {
        static constexpr uint8_t kBytes[] = {0x00, 0x01, 0xFE, 0xFF, 'a'};
        out += static_cast<char>(coin() ? kBytes[below(std::size(kBytes))] : static_cast<uint8_t>(u64()));
      }
    }
    return out;
  }

  Value value() {
    switch (below(10)) {
      case 0:
        return Value::Bool(coin());
      case 1:
        // The cast reinterprets the pool's unsigned extremes as signed ones: 0xFFFFFFFFFFFFFFFF
        // becomes -1 and 0x8000000000000000 the minimum.
        return Value::Long(static_cast<int64_t>(edge_u64()));
      case 2:
        return Value::Double(TotalF64::from_bits(edge_double_bits()));
      case 3:
        return Value::Instant(static_cast<int64_t>(edge_u64()));
      case 4:
        return Value::Uuid((static_cast<Uuid128>(edge_u64()) << 64) | edge_u64());
      case 5:
        return Value::Keyword(edge_u64());
      case 6:
        return Value::Str(edge_bytes(true));
      case 7:
        return Value::Bytes(SharedBytes::copy_of(edge_bytes(false)));
      case 8:
        return Value::Ref(EntityId(edge_u64()));
      default:
        // Class and epoch come from 0 to 2 so that sealed values often tie on them and differ only
        // in later fields. The type code stays below 9, the count of valid codes.
        return Value::Sealed(Sealed{EntityId(below(3)), static_cast<uint32_t>(below(3)),
                                    static_cast<ValueType>(below(9)),
                                    SharedBytes::copy_of(edge_bytes(false))});
    }
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace tolvek_core::testing
