/*
 * Checks one-shot digests against fixed hex values, then checks that a hasher fed in pieces gives
 * the one-shot result for the same bytes.
 */
#include "core/blake3.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvek_core {
namespace {

// Inputs of the published BLAKE3 vectors: byte i is i % 251.
std::vector<std::uint8_t> vector_input(std::size_t len) {
  std::vector<std::uint8_t> out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

TEST(Blake3, KnownDigests) {
  EXPECT_EQ(to_hex(blake3(std::string_view(""))),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(to_hex(blake3(std::string_view("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  struct Case {
    std::size_t len;
    const char* hex;
  };
  // Multi-chunk inputs (a chunk is 1024 bytes), cross-checked with b3sum.
  const Case cases[] = {
      {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
      {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
      {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
  };
  // 1025 and 3073 bytes leave a last chunk of one byte after one and three full chunks; 102400 is
  // exactly 100 chunks.
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(blake3(vector_input(c.len))), c.hex) << c.len;
  }
}

TEST(Blake3, IncrementalEqualsOneShot) {
  auto data = vector_input(102400);
  Blake3Hasher h;
  std::size_t pos = 0;
  // Steps of 1, 4, 13, 40 and so on make updates straddle chunk boundaries: the seventh runs from
  // 543 to 1636, across 1024. The eleventh is cut to the 58119 bytes left.
  for (std::size_t step = 1; pos < data.size(); step = step * 3 + 1) {
    std::size_t n = std::min(step, data.size() - pos);
    h.update(std::span(data).subspan(pos, n));
    pos += n;
  }
  EXPECT_EQ(h.finalize(), blake3(data));
}

}  // namespace
}  // namespace tolvek_core
