// Debug texts of values, ids and floats: they appear inside error messages,
// so they are pinned byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/datom.h"
#include "core/debug_quote.h"
#include "core/total_f64.h"
#include "core/value.h"

namespace tolvek_core {
namespace {

// Expected texts are mostly raw strings, so a backslash there is a real output byte. The NUL row
// passes length 1, since a view built from a plain literal would stop at the terminator and be
// empty. "a\xff" is cut off from "b" because a hex escape swallows following hex digits. In the
// surrogate row ED cannot be followed by A0, so each of the three bytes is replaced separately.
TEST(DebugQuoteTest, EscapesLikeTheSystemQuotingRule) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string_view("\0", 1), R"("\u{0}")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                            // C1 control
      {"\xc3\xa9\xe4\xb8\xad", "\"\xc3\xa9\xe4\xb8\xad\""},   // é, CJK: printable
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},           // emoji: printable
      {"\xc2\xa0", R"("\u{a0}")"},                            // no-break space (Zs)
      {"\xe3\x80\x80", R"("\u{3000}")"},                      // ideographic space (Zs)
      {"e\xcc\x81", R"("e\u{301}")"},                         // combining acute (Grapheme_Extend)
      {"\xe2\x80\x8b", R"("\u{200b}")"},                      // zero-width space (Cf)
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u{2028}\u{2029}")"},  // Zl, Zp
      {"\xee\x80\x80", R"("\u{e000}")"},                      // private use
      {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},                // unassigned
      {"a\xff"
       "b",
       R"("a\u{fffd}b")"},                                // not UTF-8
      {"\xed\xa0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.out;
}

// Plain form covers magnitudes from 1e-4 up to just below 1e16: 9.9999e-5 and 1e16 are already
// scientific, 9999999999999998.0 is still plain. Plain whole numbers keep a ".0" so they read as
// floats, while scientific ones do not. NaN loses its sign, zero and infinity keep theirs.
TEST(DebugF64Test, PrintsShortestDigitsInPlainOrScientificForm) {
  const struct {
    double in;
    std::string_view out;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {1e-4, "0.0001"},
      {0.00012, "0.00012"},
      {9.9999e-5, "9.9999e-5"},
      {1e-5, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {-1.5e300, "-1.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // Comparing texts is what tells 0.0 from -0.0, which are equal as doubles.
  for (const auto& c : cases) EXPECT_EQ(debug_f64(c.in), c.out) << c.out;
}

TEST(ValueDebugTest, EveryVariant) {
  const uint8_t body[] = {1, 2, 255};
  // All 128 bits set, 2^128 - 1, so its 39 decimal digits show that nothing is cut to 64 bits on
  // the way to text.
  const Uuid128 max_uuid = ~Uuid128{0};
  const struct {
    Value v;
    std::string_view out;
  } cases[] = {
      {Value::Bool(true), "Bool(true)"},
      {Value::Bool(false), "Bool(false)"},
      {Value::Long(-5), "Long(-5)"},
      {Value::Long(std::numeric_limits<int64_t>::min()), "Long(-9223372036854775808)"},
      {Value::Double(1.0), "Double(TotalF64(1.0))"},
      {Value::Double(-0.0), "Double(TotalF64(-0.0))"},
      {Value::Double(TotalF64::from_bits(0xFFF8000000000001)), "Double(TotalF64(NaN))"},
      {Value::Instant(1700000000000), "Instant(1700000000000)"},
      {Value::Uuid(max_uuid), "Uuid(340282366920938463463374607431768211455)"},
      {Value::Uuid(0), "Uuid(0)"},
      {Value::Keyword(72057594037927936u), "Keyword(72057594037927936)"},
      {Value::Str("a\"\n"), R"(Str("a\"\n"))"},
      {Value::Bytes(body), "Bytes([1, 2, 255])"},
      {Value::Bytes(std::span<const uint8_t>()), "Bytes([])"},
      {Value::Ref(EntityId(7)), "Ref(EntityId(7))"},
      {Value::Sealed(Sealed{EntityId(9), 3, ValueType::Str, SharedBytes::copy_of(body)}),
       "Sealed(Sealed { class: EntityId(9), epoch: 3, vtype: Str, body: [1, 2, 255] })"},
  };
  // The Str row shows that text goes through the same quoting as debug_quote, with the quote and
  // the newline escaped. The Sealed row prints its body as a number list without the Bytes
  // wrapper.
  for (const auto& c : cases) EXPECT_EQ(c.v.debug(), c.out);
  const Value list[] = {Value::Long(1), Value::Str("a")};
  EXPECT_EQ(debug(list), R"([Long(1), Str("a")])");
  // There is no element to deduce the type from, so the span type is spelled out.
  EXPECT_EQ(debug(std::span<const Value>()), "[]");
}

TEST(EntityIdTest, TransactionEntityAndTextForms) {
  // The marker is bit 42: 2^42 is 4398046511104, and adding t = 5 gives 4398046511109, or
  // 0x40000000005.
  const EntityId tx = EntityId::tx_entity(5);
  EXPECT_EQ(tx.raw(), 0x40000000005u);
  EXPECT_EQ(tx.display(), "4398046511109");
  EXPECT_EQ(tx.debug(), "EntityId(4398046511109)");
  EXPECT_TRUE(tx.is_tx());
  // tx_t gives t back without the marker bit.
  EXPECT_EQ(tx.tx_t(), 5u);
  // Only the low 42 bits of t are kept.
  EXPECT_EQ(EntityId::tx_entity((uint64_t{1} << 42) | 3).raw(), 0x40000000003u);
  EXPECT_EQ(EntityId(0).display(), "0");
  // Ids are unsigned throughout; printed as a signed number this one would be -1, and it would
  // sort below 1 in the next check.
  EXPECT_EQ(EntityId(UINT64_MAX).display(), "18446744073709551615");
  EXPECT_LT(EntityId(1), EntityId(UINT64_MAX));
}

TEST(DatomDebugTest, ListsTheFiveFields) {
  // The tx field prints as a whole entity id with the marker bit in it, so t = 5 appears as
  // 4398046511109.
  const Datom d{EntityId(1), EntityId(2), Value::Str("x"), EntityId::tx_entity(5), false};
  EXPECT_EQ(
      d.debug(),
      R"(Datom { e: EntityId(1), a: EntityId(2), v: Str("x"), tx: EntityId(4398046511109), added: false })");
}

}  // namespace
}  // namespace tolvek_core
