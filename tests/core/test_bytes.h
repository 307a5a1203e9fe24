// Hex helpers for byte-exact expectations in the core tests.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"

namespace tolvek_core::testing {

// "20 7F ff" -> {0x20, 0x7f, 0xff}; spaces are ignored.
inline std::vector<uint8_t> hex(std::string_view text) { return tolvek_test::unhex(text); }

// {0x20, 0x7f} -> "20 7F"
inline std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace tolvek_core::testing
