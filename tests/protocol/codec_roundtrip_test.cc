// Random EDN values through encode_edn and decode_edn: the reader answers
// the canonical form of what was written (maps sorted stably by key, sets
// sorted and deduplicated), doubles bit for bit.
#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "protocol/codec_test_util.h"
#include "protocol/edn_gen.h"

namespace tolvek_protocol {
namespace {

using testing::error_text;
using tolvek_edn::Edn;

TEST(EdnRoundTripTest, RandomValuesComeBackCanonical) {
  testing::EdnGen gen(0xC0DEC001);
  int sorted_or_deduplicated = 0;
  for (int i = 0; i < 3000; ++i) {
    const Edn v = gen.value(1 + i % 5);
    const auto bytes = encode_edn(v);
    auto back = decode_edn(bytes);
    ASSERT_TRUE(back.ok()) << v.debug() << ": " << error_text(back);
    const Edn expected = testing::canonical(v);
    // Edn equality compares doubles by their bits and sequences in order.
    ASSERT_EQ(*back, expected) << v.debug() << "\n" << back->debug();
    ASSERT_EQ(back->debug(), expected.debug());
    if (!(expected == v)) ++sorted_or_deduplicated;
    // A canonical value is written and read back unchanged.
    auto again = decode_edn(encode_edn(*back));
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(encode_edn(*again), encode_edn(*back));
  }
  EXPECT_GT(sorted_or_deduplicated, 100);  // the generator does reach both
}

TEST(EdnRoundTripTest, ManyValuesShareOnePayload) {
  testing::EdnGen gen(0xC0DEC002);
  std::vector<Edn> values;
  for (int i = 0; i < 2000; ++i) values.push_back(gen.value(3));
  std::vector<Edn> expected;
  for (const Edn& v : values) expected.push_back(testing::canonical(v));
  auto back = decode_edn(encode_edn(Edn::List(values)));
  ASSERT_TRUE(back.ok()) << error_text(back);
  EXPECT_EQ(*back, Edn::List(expected));
}

}  // namespace
}  // namespace tolvek_protocol
