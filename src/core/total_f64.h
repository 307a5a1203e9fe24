// TotalF64: a 64-bit float with a total order and an equality that agree.
//
// It keeps the float's 64 bits unchanged (NaN payloads, sign of zero). Order
// is that of the total-order key: negative NaNs, -inf, negatives, -0.0, +0.0,
// positives, +inf, positive NaNs. Equal exactly when the bits are equal.
// A plain value.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <string>

namespace tolvek_core {

class TotalF64 {
 public:
  static constexpr uint64_t SIGN_BIT = uint64_t{1} << 63;

  constexpr TotalF64() = default;
  constexpr explicit TotalF64(double d) : bits_(std::bit_cast<uint64_t>(d)) {}
  static constexpr TotalF64 from_bits(uint64_t bits) {
    TotalF64 f;
    f.bits_ = bits;
    return f;
  }
  // Inverse of key().
  static constexpr TotalF64 from_key(uint64_t key) {
    return from_bits((key & SIGN_BIT) ? (key & ~SIGN_BIT) : ~key);
  }

  constexpr double value() const { return std::bit_cast<double>(bits_); }
  constexpr uint64_t bits() const { return bits_; }
  // Unsigned key whose order is the total order: all bits inverted when the
  // sign bit is set, else the sign bit set.
  constexpr uint64_t key() const { return (bits_ & SIGN_BIT) ? ~bits_ : (bits_ | SIGN_BIT); }

  // TotalF64(1.0)
  std::string debug() const;

  friend constexpr std::strong_ordering operator<=>(TotalF64 a, TotalF64 b) { return a.key() <=> b.key(); }
  friend constexpr bool operator==(TotalF64 a, TotalF64 b) { return a.bits_ == b.bits_; }

 private:
  uint64_t bits_ = 0;
};

// A float printed the way debug forms print it: shortest round-trip digits;
// plain with at least one fractional digit ("1.0", "-0.0", "0.0001") when
// 1e-4 <= |x| < 1e16 or x is zero, otherwise scientific ("1e16", "1.5e-5");
// "NaN", "inf", "-inf".
std::string debug_f64(double x);

}  // namespace tolvek_core
