// Small helpers shared by the codec tests: hexadecimal payloads, and the
// display text of a decode result's error.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "protocol/codec.h"

namespace tolvek_protocol::testing {

using tolvek_test::unhex;

// The error text of a failed result, or "ok" when it succeeded.
template <class R>
std::string error_text(const R& r) {
  return r.ok() ? std::string("ok") : r.error().display();
}

// "A1 02" for the bytes {0xa1, 0x02}.
inline std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace tolvek_protocol::testing
