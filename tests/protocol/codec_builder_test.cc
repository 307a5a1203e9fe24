// The test payload builder against the published byte examples, so that
// payloads built with it stand for the wire format rather than for itself.
#include <gtest/gtest.h>

#include "protocol/codec_test_util.h"
#include "protocol/payload_builder.h"

namespace tolvek_protocol::testing {
namespace {

TEST(PayloadBuilderTest, MatchesTheByteExamples) {
  struct Case {
    PayloadBuilder built;
    std::string hex;
  };
  const Case cases[] = {
      {PayloadBuilder().vector(3).keyword("a/b").str("x").keyword("a/b"),
       "A1 03 61 00 03 61 2F 62 71 00 01 78 61 01"},
      {PayloadBuilder().zigzag(300), "D8 04"},
      {PayloadBuilder().zigzag(0).zigzag(-1).zigzag(1).zigzag(-2), "00 01 02 03"},
      {PayloadBuilder().f64(1.0), "BF F0 00 00 00 00 00 00"},
      {PayloadBuilder().f64(-1.0), "40 0F FF FF FF FF FF FF"},
      {PayloadBuilder().varint(UINT64_MAX), "FF FF FF FF FF FF FF FF FF 01"},
      {PayloadBuilder().versioned(0).varint(0).varint(0), "FF FF FF FF FF FF FF FF FF 01 00 00 00"},
      {PayloadBuilder().vector(2).str("x").str("x"), "A1 02 71 00 01 78 71 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_of(c.built.bytes()), c.hex);
}

}  // namespace
}  // namespace tolvek_protocol::testing
