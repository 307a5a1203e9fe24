// EDN payloads: the writer's bytes, the reader's values and errors, and the
// canonical order of decoded maps and sets.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/codec_test_util.h"
#include "protocol/codec_writer.h"
#include "protocol/payload_builder.h"

namespace tolvek_protocol {
namespace {

using testing::error_text;
using testing::hex_of;
using testing::unhex;
using tolvek_core::Keyword;
using tolvek_edn::Edn;
using tolvek_edn::EdnPair;

Edn kw(const char* ns, const char* name) { return Edn::Keyword(Keyword(std::string(ns), name)); }
Edn kw(const char* name) { return Edn::Keyword(Keyword(std::nullopt, name)); }
Edn L(int64_t n) { return Edn::Long(n); }

TEST(EncodeEdnTest, WritesTheTagTable) {
  struct Case {
    Edn value;
    std::string hex;
  };
  const Case cases[] = {
      // The worked example: the second :a/b is text number 1.
      {Edn::Vector({kw("a", "b"), Edn::Str("x"), kw("a", "b")}), "A1 03 61 00 03 61 2F 62 71 00 01 78 61 01"},
      {Edn::Nil(), "00"},
      {Edn::Bool(false), "10 00"},
      {Edn::Bool(true), "10 01"},
      {L(0), "20 00"},
      {L(-1), "20 01"},
      {L(1), "20 02"},
      {L(-2), "20 03"},
      {L(300), "20 D8 04"},
      {L(std::numeric_limits<int64_t>::max()), "20 FE FF FF FF FF FF FF FF FF 01"},
      {L(std::numeric_limits<int64_t>::min()), "20 FF FF FF FF FF FF FF FF FF 01"},
      {Edn::Double(1.0), "30 BF F0 00 00 00 00 00 00"},
      {Edn::Double(-1.0), "30 40 0F FF FF FF FF FF FF"},
      {Edn::Double(0.0), "30 80 00 00 00 00 00 00 00"},
      {Edn::Double(-0.0), "30 7F FF FF FF FF FF FF FF"},
      {kw("name"), "61 00 04 6E 61 6D 65"},
      {Edn::Symbol("?e"), "A5 00 02 3F 65"},
      {Edn::Str(""), "71 00 00"},
      {Edn::List({}), "A0 00"},
      {Edn::Set({L(1), L(2)}), "A3 02 20 02 20 04"},
      // Tags interned like any text; a chain of tags in a loop.
      {Edn::Tagged("inst", Edn::Tagged("inst", L(1))), "A4 00 04 69 6E 73 74 A4 01 20 02"},
      // A string and a keyword with the same text share one number.
      {Edn::Vector({Edn::Str("a/b"), kw("a", "b"), Edn::Symbol("a/b")}),
       "A1 03 71 00 03 61 2F 62 61 01 A5 01"},
      // Keys before values, in the order the map holds them (never sorted).
      {Edn::Map({EdnPair(kw("b"), L(1)), EdnPair(kw("a"), L(2))}),
       "A2 02 61 00 01 62 20 02 61 00 01 61 20 04"},
      // Neither are duplicates removed.
      {Edn::Set({L(1), L(1)}), "A3 02 20 02 20 02"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_of(encode_edn(c.value)), c.hex) << c.value.display();
}

TEST(EncodeEdnTest, IntermediateBytesOfTheWriter) {
  Writer w;
  w.u64(127);
  w.u64(128);
  w.u64(300);
  w.intern("x");
  w.intern("y");
  w.intern("x");
  w.keyword(Keyword(std::string("x"), "y"));
  w.keyword(Keyword(std::nullopt, "x"));
  EXPECT_EQ(hex_of(w.bytes()), "7F 80 01 AC 02 00 01 78 00 01 79 01 61 00 03 78 2F 79 61 01");
}

TEST(EncodeEdnTest, ManyTextsKeepTheirNumbers) {
  // Enough distinct texts to grow the intern table several times.
  std::vector<Edn> items;
  for (int i = 0; i < 5000; ++i) items.push_back(Edn::Str("t" + std::to_string(i)));
  for (int i = 4999; i >= 0; --i) items.push_back(Edn::Str("t" + std::to_string(i)));
  const auto bytes = encode_edn(Edn::Vector(items));
  auto back = decode_edn(bytes);
  ASSERT_TRUE(back.ok()) << error_text(back);
  EXPECT_EQ(*back, Edn::Vector(items));
  // The second half is numbers only: 5000 texts of at most 2 varint bytes.
  testing::PayloadBuilder tail;
  for (int i = 4999; i >= 0; --i) tail.byte(0x71).varint(static_cast<uint64_t>(i) + 1);
  const auto& t = tail.bytes();
  ASSERT_GE(bytes.size(), t.size());
  EXPECT_TRUE(std::equal(t.begin(), t.end(), bytes.end() - static_cast<std::ptrdiff_t>(t.size())));
}

TEST(DecodeEdnTest, ReadsValues) {
  struct Case {
    std::string hex;
    Edn expected;
  };
  const Case cases[] = {
      {"00", Edn::Nil()},
      {"A1 02 71 00 01 78 71 01", Edn::Vector({Edn::Str("x"), Edn::Str("x")})},
      {"A1 03 61 00 03 61 2F 62 71 00 01 78 61 01", Edn::Vector({kw("a", "b"), Edn::Str("x"), kw("a", "b")})},
      // Varints: the 10th byte gives bit 63 only; non-minimal forms accepted.
      {"20 FF FF FF FF FF FF FF FF FF 01", L(std::numeric_limits<int64_t>::min())},
      {"20 FF FF FF FF FF FF FF FF FF 7F", L(std::numeric_limits<int64_t>::min())},
      {"20 FE FF FF FF FF FF FF FF FF 7F", L(std::numeric_limits<int64_t>::max())},
      // Bits 1 to 6 of the 10th byte are ignored: bit 63 is clear here.
      {"20 FE FF FF FF FF FF FF FF FF 7E", L(4611686018427387903)},
      {"20 80 00", L(0)},
      {"20 D8 04", L(300)},
      {"20 D9 84 80 80 00", L(-301)},
      {"10 02", Edn::Bool(true)},
      {"10 00", Edn::Bool(false)},
      {"30 BF F0 00 00 00 00 00 00", Edn::Double(1.0)},
      {"30 40 0F FF FF FF FF FF FF", Edn::Double(-1.0)},
      // Keyword texts through Keyword::parse.
      {"61 00 00", kw("")},
      {"61 00 01 2F", kw("/")},
      {"61 00 02 61 2F", kw("a/")},
      {"61 00 05 61 2F 62 2F 63", kw("a", "b/c")},
      {"A5 00 02 3F 78", Edn::Symbol("?x")},
      // One text read as a string, a keyword and a symbol, and again.
      {"A1 06 71 00 03 61 2F 62 61 01 A5 01 A5 01 61 01 71 01",
       Edn::Vector({Edn::Str("a/b"), kw("a", "b"), Edn::Symbol("a/b"), Edn::Symbol("a/b"), kw("a", "b"),
                    Edn::Str("a/b")})},
      {"A0 02 20 04 20 02", Edn::List({L(2), L(1)})},
      {"A4 00 04 69 6E 73 74 20 02", Edn::Tagged("inst", L(1))},
      // Maps sorted by key, stably: equal keys all kept in payload order.
      {"A2 02 61 00 01 62 20 02 61 00 01 61 20 04",
       Edn::Map({EdnPair(kw("a"), L(2)), EdnPair(kw("b"), L(1))})},
      {"A2 03 61 00 01 61 20 02 20 00 00 61 01 20 04",
       Edn::Map({EdnPair(L(0), Edn::Nil()), EdnPair(kw("a"), L(1)), EdnPair(kw("a"), L(2))})},
      // Sets sorted, equal neighbours dropped.
      {"A3 03 20 02 20 02 20 04", Edn::Set({L(1), L(2)})},
      {"A3 04 20 04 71 00 01 61 20 02 20 04", Edn::Set({L(1), L(2), Edn::Str("a")})},
      {"A3 00", Edn::Set({})},
      {"A2 00", Edn::Map({})},
      // Sorting reaches nested sets and maps too.
      {"A1 01 A3 02 20 04 20 02", Edn::Vector({Edn::Set({L(1), L(2)})})},
  };
  for (const auto& c : cases) {
    auto got = decode_edn(unhex(c.hex));
    ASSERT_TRUE(got.ok()) << c.hex << ": " << error_text(got);
    EXPECT_EQ(*got, c.expected) << c.hex << ": " << got->display();
    // Map entries with equal keys compare equal to either order under
    // Edn::cmp only by value; check the exact order through the printer.
    EXPECT_EQ(got->display(), c.expected.display()) << c.hex;
  }
}

TEST(DecodeEdnTest, Errors) {
  struct Case {
    std::string hex;
    std::string error;
  };
  const Case cases[] = {
      {"", "truncated wire payload"},
      {"00 00", "trailing bytes after wire payload"},
      {"40", "unknown wire tag 0x40"},
      {"90", "unknown wire tag 0x90"},
      {"A6", "unknown wire tag 0xa6"},
      {"50", "unknown wire tag 0x50"},
      {"81 00", "unknown wire tag 0x81"},
      {"07", "unknown wire tag 0x7"},
      {"A1 01 FF", "unknown wire tag 0xff"},
      {"A1 02 71 00 01 78 71 02", "invalid intern reference 2"},
      {"71 01", "invalid intern reference 1"},
      {"61 FF FF FF FF FF FF FF FF FF 01", "invalid intern reference 18446744073709551615"},
      {"20 FF FF FF FF FF FF FF FF FF FF", "wire length out of range"},
      {"20 FF FF FF FF FF FF FF FF FF 80 00", "wire length out of range"},
      {"20", "truncated wire payload"},
      {"20 FF", "truncated wire payload"},
      {"20 FF FF FF FF FF FF FF FF FF", "truncated wire payload"},
      {"10", "truncated wire payload"},
      {"30 BF F0 00 00 00 00 00", "truncated wire payload"},
      {"71", "truncated wire payload"},
      {"71 00", "truncated wire payload"},
      {"71 00 05 61 62", "truncated wire payload"},
      {"71 00 FF FF FF FF FF FF FF FF FF 01 61", "truncated wire payload"},
      {"71 00 02 C3 28", "invalid UTF-8 string"},
      {"61 00 03 ED A0 80", "invalid UTF-8 string"},
      {"A5 00 01 FF", "invalid UTF-8 string"},
      {"A4 00 01 FE 00", "invalid UTF-8 string"},
      {"A1 03 00 00", "truncated wire payload"},
      {"A1 FF FF FF FF FF FF FF FF FF 01 00", "truncated wire payload"},
      {"A2 01 00", "truncated wire payload"},
      {"A2 FF FF FF FF FF FF FF FF FF 01 00 00", "truncated wire payload"},
      {"A4 00 01 78", "truncated wire payload"},
      {"A4 02", "invalid intern reference 2"},
      {"A1 01 00 00", "trailing bytes after wire payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(decode_edn(unhex(c.hex))), c.error) << c.hex;
}

uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

TEST(DecodeEdnTest, DoublesRoundTripBitForBit) {
  const uint64_t patterns[] = {
      bits(0.0),
      bits(-0.0),
      bits(std::numeric_limits<double>::infinity()),
      bits(-std::numeric_limits<double>::infinity()),
      bits(std::numeric_limits<double>::quiet_NaN()),
      0x7FF0000000000001ull,  // signalling NaN, smallest payload
      0xFFF8000000000000ull,  // negative quiet NaN
      0xFFFFFFFFFFFFFFFFull,  // negative NaN, all payload bits
      0x7FF80000DEADBEEFull,
      0x0000000000000001ull,  // smallest subnormal
      0x8000000000000001ull,
      bits(std::numeric_limits<double>::max()),
      bits(std::numeric_limits<double>::lowest()),
  };
  for (uint64_t p : patterns) {
    auto back = decode_edn(encode_edn(Edn::Double(std::bit_cast<double>(p))));
    ASSERT_TRUE(back.ok()) << error_text(back);
    ASSERT_TRUE(back->is(Edn::Kind::Double));
    EXPECT_EQ(bits(back->double_value()), p) << std::hex << p;
  }
}

TEST(DecodeEdnTest, SetsKeepDistinctNaNsAndDropEqualOnes) {
  // Equality is Edn's: doubles by bit pattern, so a NaN equals the NaN with
  // the same bits and no other; -0.0 and 0.0 are different elements.
  const double nan_a = std::bit_cast<double>(0x7FF8000000000001ull);
  const double nan_b = std::bit_cast<double>(0x7FF8000000000002ull);
  auto got = decode_edn(encode_edn(Edn::Set(
      {Edn::Double(nan_b), Edn::Double(nan_a), Edn::Double(nan_b), Edn::Double(0.0), Edn::Double(-0.0)})));
  ASSERT_TRUE(got.ok()) << error_text(got);
  const auto items = got->items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(bits(items[0].double_value()), bits(-0.0));
  EXPECT_EQ(bits(items[1].double_value()), bits(0.0));
  EXPECT_EQ(bits(items[2].double_value()), bits(nan_a));
  EXPECT_EQ(bits(items[3].double_value()), bits(nan_b));
}

TEST(DecodeEdnTest, KeywordTextsSplitAtTheFirstSlash) {
  struct Case {
    Keyword written;
    Keyword read;
  };
  const Case cases[] = {
      {Keyword(std::string("a/b"), "c"), Keyword(std::string("a"), "b/c")},
      {Keyword(std::nullopt, "a/b"), Keyword(std::string("a"), "b")},
      {Keyword(std::nullopt, "/"), Keyword(std::nullopt, "/")},
      {Keyword(std::nullopt, "a/"), Keyword(std::nullopt, "a/")},
      {Keyword(std::string("db"), "ident"), Keyword(std::string("db"), "ident")},
      {Keyword(std::string(""), "x"), Keyword(std::nullopt, "/x")},
  };
  for (const auto& c : cases) {
    auto got = decode_edn(encode_edn(Edn::Keyword(c.written)));
    ASSERT_TRUE(got.ok()) << error_text(got);
    EXPECT_EQ(got->keyword_value(), c.read) << c.written.debug();
  }
}

}  // namespace
}  // namespace tolvek_protocol
