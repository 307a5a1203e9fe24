/*
 * Fixes the total order, equality, sharing and accessors of Value. Order is decided by variant
 * first and by payload only within one variant, and equality has to agree with it. Doubles are
 * compared by their bits and keywords by id, so neither follows the usual numeric or alphabetical
 * rules. The small builders at the top keep the expected lists short, and the type codes are
 * checked at the end against the names of the variants.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/keyword_interner.h"

namespace tolvek_core {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Value str(std::string_view s) { return Value::Str(s); }
Value bytes(std::initializer_list<uint8_t> b) {
  return Value::Bytes(std::span<const uint8_t>(b.begin(), b.size()));
}
// The body is copied because the array behind a braced list need not outlive the calling
// expression.
Value sealed(uint64_t cls, uint32_t epoch, ValueType t, std::initializer_list<uint8_t> body) {
  return Value::Sealed(Sealed{EntityId(cls), epoch, t,
                              SharedBytes::copy_of(std::span<const uint8_t>(body.begin(), body.size()))});
}

static_assert(sizeof(Value) == 32, "Value must stay compact: it fills the index and query hot loops");

// A strictly ascending list: every pair must compare as its positions do,
// and equality must hold exactly on the diagonal.
TEST(ValueOrderTest, StrictlyAscendingListAcrossAndWithinVariants) {
  // Negative NaNs sort below -inf and positive NaNs above +inf, with -0.0 just before 0.0. Text
  // and bytes compare bytewise, a prefix coming first. Sealed values compare class, epoch, type
  // and then body: (1, 0, Str, {9}) precedes (1, 1, Bool, {}) because the epoch decides before
  // type or body is looked at.
  const std::vector<Value> sorted = {
      Value::Bool(false),
      Value::Bool(true),
      Value::Long(std::numeric_limits<int64_t>::min()),
      Value::Long(-1),
      Value::Long(0),
      Value::Long(5),
      Value::Long(std::numeric_limits<int64_t>::max()),
      Value::Double(TotalF64::from_bits(0xFFFFFFFFFFFFFFFF)),  // NaN, sign set, max payload
      Value::Double(TotalF64::from_bits(0xFFF8000000000000)),  // -NaN
      Value::Double(-kInf),
      Value::Double(-1.5),
      Value::Double(-std::numeric_limits<double>::denorm_min()),
      Value::Double(-0.0),
      Value::Double(0.0),
      Value::Double(std::numeric_limits<double>::denorm_min()),
      Value::Double(2.0),
      Value::Double(kInf),
      Value::Double(TotalF64::from_bits(0x7FF0000000000001)),  // signalling NaN
      Value::Double(TotalF64::from_bits(0x7FF8000000000000)),
      Value::Instant(std::numeric_limits<int64_t>::min()),
      Value::Instant(5),
      Value::Uuid(0),
      Value::Uuid(Uuid128{1} << 64),
      Value::Uuid(~Uuid128{0}),
      Value::Keyword(0),
      Value::Keyword(uint64_t{1} << 56),
      str(""),
      str("a"),
      str(std::string_view("a\0", 2)),
      str("ab"),
      str("abc"),
      str("b"),
      str("\xc3\xa9"),
      bytes({}),
      bytes({0}),
      bytes({0, 0}),
      bytes({0xFF}),
      Value::Ref(EntityId(0)),
      Value::Ref(EntityId(5)),
      Value::Ref(EntityId(UINT64_MAX)),
      sealed(1, 0, ValueType::Str, {9}),
      sealed(1, 1, ValueType::Bool, {}),
      sealed(1, 1, ValueType::Long, {}),
      sealed(1, 1, ValueType::Long, {0}),
      sealed(2, 0, ValueType::Bool, {}),
  };
  // Both loops run over the full range, so each pair is compared in both directions and each value
  // with itself. A new entry must therefore be inserted at its sorted position.
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      // Comparing the two indices yields the expected std::strong_ordering directly: for i = 2 and
      // j = 5 it is less, and on the diagonal equal.
      ASSERT_EQ(sorted[i] <=> sorted[j], i <=> j) << sorted[i].debug() << " vs " << sorted[j].debug();
      ASSERT_EQ(sorted[i] == sorted[j], i == j) << sorted[i].debug() << " vs " << sorted[j].debug();
    }
  }
}

TEST(ValueOrderTest, SamePayloadInDifferentVariantsIsDistinct) {
  // Equal payloads make the variant the only thing left to decide the order.
  EXPECT_EQ(Value::Long(5) <=> Value::Instant(5), std::strong_ordering::less);
  EXPECT_EQ(Value::Instant(5) <=> Value::Ref(EntityId(5)), std::strong_ordering::less);
  EXPECT_NE(Value::Long(5), Value::Instant(5));
  EXPECT_NE(Value::Long(5), Value::Ref(EntityId(5)));
  EXPECT_LT(str("ab"), bytes({'a', 'b'}));
  EXPECT_NE(str("ab"), bytes({'a', 'b'}));
}

TEST(ValueOrderTest, DoublesCompareByBits) {
  const Value nan1 = Value::Double(TotalF64::from_bits(0x7FF8000000000001));
  // With ordinary floating-point comparison a NaN would differ even from itself, and -0.0 would
  // equal 0.0. Comparing bits gives the reverse in both cases, which a value used as a sort key
  // needs.
  EXPECT_EQ(nan1, Value::Double(TotalF64::from_bits(0x7FF8000000000001)));
  EXPECT_NE(nan1, Value::Double(TotalF64::from_bits(0x7FF8000000000002)));
  EXPECT_NE(Value::Double(-0.0), Value::Double(0.0));
  EXPECT_LT(Value::Double(-0.0), Value::Double(0.0));
  // Payloads survive a round trip through the value.
  EXPECT_EQ(Value::Double(TotalF64::from_bits(0x7FF0000000000001)).as_double().bits(), 0x7FF0000000000001u);
}

TEST(ValueOrderTest, KeywordsSortByIssuedIdNotText) {
  KeywordInterner in;
  // b/x is interned first and so has the lower id, which puts it before a/x although its text
  // sorts after.
  const Value b = Value::Keyword(in.intern(Keyword("b", "x")));
  const Value a = Value::Keyword(in.intern(Keyword("a", "x")));
  EXPECT_LT(b, a);
}

TEST(ValueTest, CopiesShareBuffersAndEqualityShortCuts) {
  const Value s = str("shared text");
  const Value copy = s;
  // A copy refers to the same buffer as its source, so the text is at the same address in both.
  EXPECT_TRUE(copy.buffer().same_buffer(s.buffer()));
  EXPECT_EQ(copy.as_str().data(), s.as_str().data());
  EXPECT_EQ(copy, s);
  EXPECT_EQ(str("shared text"), s);  // different buffers, same bytes
  const Value sv = sealed(1, 2, ValueType::Str, {1, 2});
  // The body handed out by as_sealed() points at the value's own buffer and is not a fresh copy.
  EXPECT_EQ(sv.as_sealed().body.data(), sv.buffer().data());
}

TEST(ValueTest, AccessorsAndTypes) {
  EXPECT_EQ(Value::Long(-3).as_long(), -3);
  EXPECT_EQ(Value::Instant(-3).as_instant(), -3);
  EXPECT_EQ(Value::Ref(EntityId(4)).as_ref(), EntityId(4));
  EXPECT_EQ(Value::Long(1).value_type(), ValueType::Long);
  EXPECT_EQ(Value::Ref(EntityId(1)).value_type(), ValueType::Ref);
  // A sealed value reports no plain type, because its content is not readable here. The type
  // declared for it is available through sealed_vtype().
  EXPECT_EQ(sealed(1, 2, ValueType::Str, {}).value_type(), std::nullopt);
  const Value sv = sealed(7, 2, ValueType::Uuid, {5});
  EXPECT_EQ(sv.sealed_class(), EntityId(7));
  EXPECT_EQ(sv.sealed_epoch(), 2u);
  EXPECT_EQ(sv.sealed_vtype(), ValueType::Uuid);
  // A default-constructed value is a real Bool, not an empty state.
  EXPECT_EQ(Value().debug(), "Bool(false)");
}

TEST(ValueDeathTest, WrongVariantAccessAborts) {
  // The access runs in a child process, which must die with this text on its error stream. The
  // cast to void discards the result on purpose.
  EXPECT_DEATH((void)Value::Long(1).as_str(), "wrong variant");
}

TEST(ValueTypeTest, CodesAndNames) {
  const char* names[] = {"Bool", "Long", "Double", "Instant", "Uuid", "Keyword", "Str", "Bytes", "Ref"};
  // The position in names is the expected code, so reordering the variants or the codes breaks
  // this check.
  for (uint8_t c = 0; c <= 8; ++c) {
    ASSERT_TRUE(value_type_from_code(c).has_value());
    EXPECT_EQ(debug_name(*value_type_from_code(c)), names[c]);
    // Variant index and type code agree.
    EXPECT_EQ(code(*value_type_from_code(c)), c);
  }
  // 9 is the first code past the last variant, and 255 is the largest a byte can hold.
  EXPECT_EQ(value_type_from_code(9), std::nullopt);
  EXPECT_EQ(value_type_from_code(255), std::nullopt);
}

}  // namespace
}  // namespace tolvek_core
