// The tag bytes of the payload codec: one table for EDN values and a
// separate one for datom values. Private to the codec's sources.
#pragma once

#include <cstdint>

namespace tolvek_protocol::codec_tag {

// EDN values.
inline constexpr std::uint8_t kNil = 0x00;
inline constexpr std::uint8_t kBool = 0x10;
inline constexpr std::uint8_t kLong = 0x20;
inline constexpr std::uint8_t kDouble = 0x30;
inline constexpr std::uint8_t kKeyword = 0x61;
inline constexpr std::uint8_t kStr = 0x71;
inline constexpr std::uint8_t kList = 0xA0;
inline constexpr std::uint8_t kVector = 0xA1;
inline constexpr std::uint8_t kMap = 0xA2;
inline constexpr std::uint8_t kSet = 0xA3;
inline constexpr std::uint8_t kTagged = 0xA4;
inline constexpr std::uint8_t kSymbol = 0xA5;

// Datom values: Bool, Long, Double, Keyword and Str share the EDN bytes.
inline constexpr std::uint8_t kInstant = 0x40;
inline constexpr std::uint8_t kUuid = 0x50;
inline constexpr std::uint8_t kBytes = 0x81;
inline constexpr std::uint8_t kRef = 0x90;
inline constexpr std::uint8_t kSealed = 0xA6;

// The order-preserving transform of a double's bits, and its inverse.
constexpr std::uint64_t double_key(std::uint64_t bits) {
  return (bits >> 63) != 0 ? ~bits : (bits | (std::uint64_t{1} << 63));
}
constexpr std::uint64_t double_bits(std::uint64_t key) {
  return (key >> 63) != 0 ? (key & ~(std::uint64_t{1} << 63)) : ~key;
}

// Zigzag mapping of signed numbers, in unsigned arithmetic.
constexpr std::uint64_t zigzag(std::int64_t n) {
  const std::uint64_t u = static_cast<std::uint64_t>(n);
  return (u << 1) ^ (std::uint64_t{0} - (u >> 63));
}
constexpr std::int64_t unzigzag(std::uint64_t u) {
  return static_cast<std::int64_t>((u >> 1) ^ (std::uint64_t{0} - (u & 1)));
}

}  // namespace tolvek_protocol::codec_tag
