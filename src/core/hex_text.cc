/*
 * Converts between 128-bit numbers and hexadecimal text, reading input of varying length but
 * always writing the full width.
 */
#include "core/hex_text.h"

#include <array>
#include <cstdint>

#include "core/blake3.h"

namespace tolvek_core {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Uuid128> parse_uuid_hex(std::string_view text, UuidSign sign) {
  if (sign == UuidSign::Allowed && !text.empty() && text.front() == '+') text.remove_prefix(1);
  // Also refuses a lone "+", which is empty once the sign is removed.
  if (text.empty()) return std::nullopt;
  Uuid128 n = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    // Tested before the shift, which would push the top four bits out and lose them.
    if ((n >> 124) != 0) return std::nullopt;  // a 33rd significant digit
    n = (n << 4) | static_cast<Uuid128>(d);
  }
  return n;
}

std::string uuid_hex(Uuid128 u) {
  std::array<uint8_t, 16> big_endian;
  // Fills from the last byte backwards, taking the low byte of u each time.
  for (size_t i = big_endian.size(); i-- > 0; u >>= 8) big_endian[i] = static_cast<uint8_t>(u & 0xff);
  return to_hex(big_endian);
}

}  // namespace tolvek_core
