// Test helper shared by the module tests: hexadecimal text to bytes, for
// byte-exact expectations and published test vectors.
//
// Pure function, safe from any thread; the caller owns the returned bytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tolvek_test {

// "20 7F ff" -> {0x20, 0x7f, 0xff}; spaces are ignored, digits of either
// case are accepted. Any other character or an odd number of digits throws
// std::invalid_argument: a typo in an expectation then fails the test where
// it is, instead of silently shifting every byte after it.
inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c == ' ') {
      continue;
    } else {
      throw std::invalid_argument("bad hex");
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex");
  return out;
}

}  // namespace tolvek_test
