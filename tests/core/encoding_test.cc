/*
 * Pins the sortable value encoding to exact bytes, in one direction from values to hex text and in
 * the other from hex text to a value, a consumed length or an error. An encoded value is a tag
 * byte followed by a payload: numbers are big-endian and adjusted so that their bytes sort like
 * the numbers, text and byte strings are escaped and closed by 00 00. Most tests are a table and
 * one loop, with hex and to_hex converting between readable text and bytes. The escaping layer is
 * also tested alone, without tags.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/test_bytes.h"

namespace tolvek_core {
namespace {

using testing::hex;
using testing::to_hex;

// Takes the body as a vector so that a table row can pass the result of hex directly.
Value sealed(uint64_t cls, uint32_t epoch, ValueType t, std::vector<uint8_t> body) {
  return Value::Sealed(Sealed{EntityId(cls), epoch, t, SharedBytes::copy_of(body)});
}

// Long has its sign bit flipped, so -1 (FF FF ...) becomes 7F FF ... and sorts below 0 at 80 00
// .... A double flips only the sign bit when positive, but every bit when negative: 1.0 goes from
// 3F F0 to BF F0, -1.0 from BF F0 00 ... to 40 0F FF .... That reverses the order of negative
// numbers and puts the NaN with its sign bit set below them. A sealed value is class (8 bytes),
// epoch (4), type tag (1), then the escaped body.
TEST(EncodingTest, EncodesEveryVariantByteExactly) {
  const struct {
    Value v;
    std::string_view hex;
  } cases[] = {
      {Value::Bool(false), "10 00"},
      {Value::Bool(true), "10 01"},
      {Value::Long(-1), "20 7F FF FF FF FF FF FF FF"},
      {Value::Long(0), "20 80 00 00 00 00 00 00 00"},
      {Value::Long(std::numeric_limits<int64_t>::min()), "20 00 00 00 00 00 00 00 00"},
      {Value::Long(std::numeric_limits<int64_t>::max()), "20 FF FF FF FF FF FF FF FF"},
      {Value::Double(-0.0), "30 7F FF FF FF FF FF FF FF"},
      {Value::Double(0.0), "30 80 00 00 00 00 00 00 00"},
      {Value::Double(1.0), "30 BF F0 00 00 00 00 00 00"},
      {Value::Double(-1.0), "30 40 0F FF FF FF FF FF FF"},
      {Value::Double(TotalF64::from_bits(0xFFF8000000000000)), "30 00 07 FF FF FF FF FF FF"},
      {Value::Instant(1), "40 80 00 00 00 00 00 00 01"},
      {Value::Uuid((Uuid128{0x0102030405060708} << 64) | 0x090A0B0C0D0E0F10),
       "50 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
      {Value::Keyword(uint64_t{1} << 56), "60 01 00 00 00 00 00 00 00"},
      {Value::Str(std::string_view("a\0b", 3)), "70 61 00 FF 62 00 00"},
      {Value::Str(""), "70 00 00"},
      {Value::Str("\xc3\xa9"), "70 C3 A9 00 00"},
      {Value::Bytes(hex("00 00 FF")), "80 00 FF 00 FF FF 00 00"},
      {Value::Bytes(hex("")), "80 00 00"},
      {Value::Ref(EntityId(0x40000000005)), "90 00 00 04 00 00 00 00 05"},
      {sealed(7, 0x01020304, ValueType::Ref, hex("AB 00")),
       "A0 00 00 00 00 00 00 00 07 01 02 03 04 08 AB 00 FF 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(encode_value(c.v)), c.hex) << c.v.debug();
    // Appending into a string and into a non-empty vector gives the same bytes.
    std::string s = "x";
    encode_into(c.v, s);
    // Skips the byte that was there before the call. An overload that overwrote its target instead
    // of appending would come out one byte short here.
    EXPECT_EQ(to_hex(as_bytes_span(s).subspan(1)), c.hex);
    std::vector<uint8_t> out = {0xEE};
    c.v.encode_into(out);
    EXPECT_EQ(to_hex(std::span<const uint8_t>(out).subspan(1)), c.hex);
  }
}

// The terminator has to sort below any continuation. "a" ends in 61 00 00, "a\0" goes on as 61 00
// FF 00 00 and "ab" as 61 62, so the bytes after 61 order them as 00 00, 00 FF, 62.
TEST(EncodingTest, ByteOrderFollowsValueOrderForEdgeCases) {
  const Value pairs[][2] = {
      {Value::Long(-1), Value::Long(0)},
      {Value::Str("a"), Value::Str(std::string_view("a\0", 2))},
      {Value::Str(std::string_view("a\0", 2)), Value::Str("ab")},
      {Value::Str(""), Value::Str(std::string_view("\0", 1))},
      {Value::Bytes(hex("00")), Value::Bytes(hex("01"))},
  };
  for (const auto& p : pairs) {
    // Vectors of unsigned bytes compare lexicographically, the order a byte-sorted store would
    // use. The check on the values below ties that order to their own operator.
    EXPECT_LT(encode_value(p[0]), encode_value(p[1])) << p[0].debug() << " vs " << p[1].debug();
    EXPECT_LT(p[0], p[1]);
  }
}

// Bytes after the value are allowed and left uncounted: 10 00 99 consumes 2. The consumed length
// includes tag and terminator, so the sealed row is 1 + 8 + 4 + 1 + 1 + 2 = 17.
TEST(EncodingTest, DecodesValuesAndReportsConsumedBytes) {
  const struct {
    std::string_view in;
    std::string_view debug;
    size_t consumed;
  } cases[] = {
      {"10 02", "Bool(true)", 2},
      {"10 00 99", "Bool(false)", 2},
      {"20 7F FF FF FF FF FF FF FF", "Long(-1)", 9},
      {"40 80 00 00 00 00 00 00 05 00", "Instant(5)", 9},
      {"30 7F FF FF FF FF FF FF FF", "Double(TotalF64(-0.0))", 9},
      {"30 BF F0 00 00 00 00 00 00", "Double(TotalF64(1.0))", 9},
      {"50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 2A", "Uuid(42)", 17},
      {"60 00 00 00 00 00 00 00 03", "Keyword(3)", 9},
      {"70 61 00 FF 62 00 00", R"(Str("a\u{0}b"))", 7},
      {"70 00 00 10 01", R"(Str(""))", 3},
      {"80 FF 00 FF 00 00", "Bytes([255, 0])", 6},
      {"90 00 00 00 00 00 00 00 07", "Ref(EntityId(7))", 9},
      {"A0 00 00 00 00 00 00 00 07 00 00 00 02 06 01 00 00",
       "Sealed(Sealed { class: EntityId(7), epoch: 2, vtype: Str, body: [1] })", 17},
  };
  for (const auto& c : cases) {
    const auto in = hex(c.in);
    auto r = decode_value(in);
    // Stops the test here on failure, because the next lines read a value that would not exist.
    // The error is read only when the check fails.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().display();
    EXPECT_EQ(r->value.debug(), c.debug) << c.in;
    EXPECT_EQ(r->consumed, c.consumed) << c.in;
  }
}

// The rows also fix which error wins. An input that ends before any 00 is truncated, but one that
// ends right after a single 00 is an invalid escape. UTF-8 is judged on the unescaped text, so in
// 70 C3 00 00 the zeros end the string and leave C3 incomplete. A bad type tag in a sealed value
// is reported before its body is read. Tags print in hex without padding, so 00 shows as 0x0.
TEST(EncodingTest, DecodeErrorsCarryExactTexts) {
  const struct {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {"", "truncated sortable value"},
      {"10", "truncated sortable value"},
      {"20 00 00 00 00 00 00 00", "truncated sortable value"},
      {"30", "truncated sortable value"},
      {"50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "truncated sortable value"},
      {"60 01", "truncated sortable value"},
      {"90", "truncated sortable value"},
      {"70", "truncated sortable value"},
      {"70 61", "truncated sortable value"},
      {"70 61 00", "invalid escaped bytes"},
      {"70 61 00 01", "invalid escaped bytes"},
      {"80 00 FE 00 00", "invalid escaped bytes"},
      {"70 C3 00 00", "invalid UTF-8 string"},
      {"70 C0 80 00 00", "invalid UTF-8 string"},           // overlong NUL
      {"70 E0 80 80 00 00", "invalid UTF-8 string"},        // overlong
      {"70 ED A0 80 00 00", "invalid UTF-8 string"},        // surrogate U+D800
      {"70 F4 90 80 80 00 00", "invalid UTF-8 string"},     // above U+10FFFF
      {"70 F8 88 80 80 80 00 00", "invalid UTF-8 string"},  // five-byte form
      {"70 80 00 00", "invalid UTF-8 string"},              // stray continuation
      {"15", "unknown value tag 0x15"},
      {"00", "unknown value tag 0x0"},
      {"FF 00", "unknown value tag 0xff"},
      {"A0 00 00 00 00 00 00 00 07 00 00 00 02", "truncated sortable value"},  // 13 bytes
      {"A0 00 00 00 00 00 00 00 07 00 00 00 02 09 00 00", "unknown value type tag 0x9"},
      {"A0 00 00 00 00 00 00 00 07 00 00 00 02 FF 00 00", "unknown value type tag 0xff"},
      {"A0 00 00 00 00 00 00 00 07 00 00 00 02 06", "truncated sortable value"},
      {"A0 00 00 00 00 00 00 00 07 00 00 00 02 06 00 02", "invalid escaped bytes"},
  };
  for (const auto& c : cases) {
    auto r = decode_value(hex(c.in));
    // On an unexpected success the message shows what the bytes were taken for.
    ASSERT_FALSE(r.ok()) << c.in << " decoded as " << r->value.debug();
    EXPECT_EQ(r.error().display(), c.error) << c.in;
  }
  // The error carries the offending byte as data, not just inside its text.
  EXPECT_EQ(decode_value(hex("15")).error(), DecodeError::UnknownTag(0x15));
  EXPECT_EQ(decode_value(hex("A0 00 00 00 00 00 00 00 07 00 00 00 02 09 00 00")).error(),
            DecodeError::UnknownValueType(9));
}

TEST(EncodingTest, ValidUtf8OfEveryLengthDecodes) {
  // U+007F, U+0080, U+07FF, U+0800, U+FFFF, U+10000, U+10FFFF
  const auto in = hex("70 7F C2 80 DF BF E0 A0 80 EF BF BF F0 90 80 80 F4 8F BF BF 00 00");
  // These code points sit where the encoded length steps from one to four bytes and at the top of
  // the range, so an off-by-one in a length or range check would refuse one of them.
  auto r = decode_value(in);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->value.as_str(),
            "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf");
}

// Only 00 is escaped: 61 00 00 62 becomes 61 00 FF 00 FF 62 and then 00 00. A lone FF stays as it
// is, since it has a special meaning only after 00.
TEST(EncodingTest, EscapedStringsRoundTrip) {
  const struct {
    std::string_view in;
    std::string_view escaped;
  } cases[] = {
      {"", "00 00"},
      {"00", "00 FF 00 00"},
      {"61 00 00 62", "61 00 FF 00 FF 62 00 00"},
      {"FF", "FF 00 00"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    encode_escaped(hex(c.in), out);
    // Passing the expected text through hex and back gives both sides the same formatting.
    EXPECT_EQ(to_hex(out), to_hex(hex(c.escaped)));
    out.push_back(0x42);  // trailing bytes are not consumed
    auto r = decode_escaped(out);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(to_hex(r->bytes), to_hex(hex(c.in)));
    EXPECT_EQ(r->consumed, out.size() - 1);
  }
  // No 00 has been seen in these two inputs, so more bytes could still complete them. In the two
  // after them a 00 is followed by nothing or by 01, neither of which is an escape or a
  // terminator.
  EXPECT_EQ(decode_escaped(hex("")).error(), DecodeError::Truncated());
  EXPECT_EQ(decode_escaped(hex("61")).error(), DecodeError::Truncated());
  EXPECT_EQ(decode_escaped(hex("61 00")).error(), DecodeError::InvalidEscape());
  EXPECT_EQ(decode_escaped(hex("00 01")).error(), DecodeError::InvalidEscape());
}

}  // namespace
}  // namespace tolvek_core
