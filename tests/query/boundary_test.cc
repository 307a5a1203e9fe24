// Conversions between stored values and EDN, and the per-run table that
// keeps unknown keywords apart.
#include "query/edn_names.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ast_test_text.h"
#include "family_fixture.h"

namespace tolvek_query::test {
namespace {

using boundary::edn_to_value;
using boundary::UnknownKeywords;
using boundary::value_to_edn;
using tolvek_core::EntityId;
using tolvek_core::Keyword;
using tolvek_core::Value;

// Transaction entity ids start here: "#tx 5" is expected to become entity 2^42 + 5.
constexpr uint64_t kTwo42 = uint64_t{1} << 42;
// The first unsigned id that does not fit a signed long, which is where the printed forms below
// change.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Built on first use and then shared as const by the tests of this file. A test that needs an
// extra keyword builds its own database instead.
const tolvek_db::Db& family() {
  static const tolvek_db::Db db = family::family_db();
  return db;
}

// Takes the name without its colon. The lookup result is dereferenced unchecked, so use it only
// for keywords the fixture holds.
uint64_t interned(const char* text) { return *family().interner().get(Keyword::parse(text)); }

// ---- EDN to value -----------------------------------------------------------

struct InCase {
  const char* edn;
  std::optional<Value> want;
};

// UUID text is read as a hexadecimal number: either letter case, an optional plus sign and short
// forms are accepted, so "ff" is 255. Leading zeros do not count towards the limit of 32 digits. A
// #tx number keeps its low 42 bits and is then placed above 2^42, so 5 and 2^42 + 5 name the same
// entity.
TEST(EdnToValue, ConvertsEveryFormThatHasAValue) {
  const InCase cases[] = {
      {"true", Value::Bool(true)},
      {"false", Value::Bool(false)},
      {"-7", Value::Long(-7)},
      {"2.5", Value::Double(2.5)},
      {"\"Alice\"", Value::Str("Alice")},
      {"\"\"", Value::Str("")},
      {":person/name", Value::Keyword(interned("person/name"))},
      {":mood/calm", Value::Keyword(interned("mood/calm"))},
      {"#inst 5", Value::Instant(5)},
      {"#inst -1000000000000", Value::Instant(-1'000'000'000'000)},
      {"#uuid \"0123456789abcdefABCDEF0123456789\"",
       Value::Uuid((tolvek_core::Uuid128{0x0123456789abcdefULL} << 64) | 0xabcdef0123456789ULL)},
      {"#uuid \"ff\"", Value::Uuid(255)},
      {"#uuid \"+ff\"", Value::Uuid(255)},
      {"#uuid \"0000000000000000000000000000000000000001\"", Value::Uuid(1)},
      {"#uuid \"ffffffffffffffffffffffffffffffff\"", Value::Uuid(~tolvek_core::Uuid128{0})},
      {"#eid 0", Value::Ref(EntityId(0))},
      {"#eid 1000", Value::Ref(EntityId(1000))},
      {"#tx 5", Value::Ref(EntityId(kTwo42 + 5))},
      {"#tx 4398046511109", Value::Ref(EntityId(kTwo42 + 5))},  // 2^42 + 5: high bits dropped
      {"#tx 0", Value::Ref(EntityId(kTwo42))},
  };
  for (const auto& c : cases) {
    // A fresh table for each case keeps ids handed out earlier from affecting the result.
    UnknownKeywords unknown;
    EXPECT_EQ(edn_to_value(&family(), edn(c.edn), &unknown), c.want) << c.edn;
  }
}

// Three sorts of input must yield no value: forms with no stored counterpart (nil, symbols,
// collections), known tags with a payload of the wrong type or range, such as "#eid -1" or "#inst
// 1.5", and tags that are not accepted as input. The redacted form is among the last, so printed
// output for a sealed value cannot be turned back into one.
TEST(EdnToValue, FormsWithoutAValueGiveNone) {
  const char* cases[] = {
      "nil",
      "x",
      "...",
      "[:person/name \"Alice\"]",  // a lookup ref is not a value
      "(1 2)",
      "{:a 1}",
      "#{1}",
      "#eid -1",
      "#tx -1",
      "#eid \"5\"",
      "#tx 1.0",
      "#inst \"2020-01-01\"",
      "#inst 1.5",
      "#uuid 5",
      "#uuid \"\"",
      "#uuid \"+\"",
      "#uuid \"-ff\"",
      "#uuid \"01234567-89ab-cdef-0123-456789abcdef\"",
      "#uuid \"1ffffffffffffffffffffffffffffffff\"",  // 33 significant digits
      "#uuid \"0x1\"",
      "#uuid \" 1\"",
      "#bytes \"00ff\"",
      "#kw 5",
      "#tolvek/redacted {:class 1, :type :db.type/string}",
      "#tolvek/sealed 1",
      "#foo 1",
  };
  for (const char* c : cases) {
    UnknownKeywords unknown;
    EXPECT_EQ(edn_to_value(&family(), edn(c), &unknown), std::nullopt) << c;
  }
}

TEST(EdnToValue, DoubleKeepsItsBits) {
  // A NaN with extra low bits set, which survives only if the conversion copies the bits and does
  // not replace NaN with a standard one.
  const double nan = std::bit_cast<double>(uint64_t{0x7ff8000000000123});
  for (double d : {nan, -0.0, std::numeric_limits<double>::infinity()}) {
    auto v = edn_to_value(&family(), Edn::Double(d), nullptr);
    ASSERT_TRUE(v.has_value());
    // Bits are compared because == would reject an equal NaN and would accept 0.0 in place of
    // -0.0.
    EXPECT_EQ(v->as_double().bits(), std::bit_cast<uint64_t>(d));
  }
}

// ---- Unknown keywords -----------------------------------------------------

TEST(UnknownKeywordIds, DistinctUnknownKeywordsStayDistinctWithinARun) {
  UnknownKeywords unknown;
  auto a = edn_to_value(&family(), edn(":x/a"), &unknown);
  auto b = edn_to_value(&family(), edn(":x/b"), &unknown);
  auto a_again = edn_to_value(&family(), edn(":x/a"), &unknown);
  // Guards the dereferences below; an empty optional must not reach them.
  ASSERT_TRUE(a && b && a_again);
  EXPECT_NE(*a, *b);  // so [(= :x/a :x/b)] is false
  EXPECT_EQ(*a, *a_again);
  EXPECT_EQ(unknown.size(), 2u);
  for (const Value& v : {*a, *b}) {
    EXPECT_GE(v.as_keyword(), UnknownKeywords::kFirstId);
    // The id must also be unknown to the interner, or a query for a missing keyword could match
    // stored data.
    EXPECT_EQ(family().interner().resolve(v.as_keyword()), std::nullopt) << "matches a stored keyword";
  }
}

TEST(UnknownKeywordIds, KnownKeywordsNeverEnterTheTable) {
  UnknownKeywords unknown;
  EXPECT_EQ(edn_to_value(&family(), edn(":person/age"), &unknown), Value::Keyword(interned("person/age")));
  EXPECT_EQ(unknown.size(), 0u);
}

TEST(UnknownKeywordIds, LocallyInternedKeywordsAreKnown) {
  auto parts = family::family_parts();
  // Interning has to precede build(), because the parts, interner included, are moved into the
  // database there.
  const uint64_t local = parts.interner.intern_local(Keyword::parse("x/local"));
  const auto db = family::build(std::move(parts));
  UnknownKeywords unknown;
  EXPECT_EQ(edn_to_value(&db, edn(":x/local"), &unknown), Value::Keyword(local));
  // No table is passed, so the name can only have come from the database's interner.
  EXPECT_EQ(value_to_edn(db, Value::Keyword(local), nullptr), edn(":x/local"));
}

TEST(UnknownKeywordIds, WithoutATableEveryUnknownKeywordGetsTheReservedId) {
  // With nowhere to record names, unknown keywords share one id, so :x/a and :x/b can no longer be
  // told apart. Callers that compare keywords need a table.
  EXPECT_EQ(edn_to_value(&family(), edn(":x/a"), nullptr), Value::Keyword(boundary::kNoKeywordId));
  // Without a database even :person/name, which the fixture knows, counts as unknown.
  EXPECT_EQ(edn_to_value(nullptr, edn(":person/name"), nullptr), Value::Keyword(boundary::kNoKeywordId));
}

TEST(UnknownKeywordIds, WithoutADatabaseEveryKeywordIsUnknownButDistinct) {
  UnknownKeywords unknown;
  auto a = edn_to_value(nullptr, edn(":person/name"), &unknown);
  auto b = edn_to_value(nullptr, edn(":person/age"), &unknown);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_GE(a->as_keyword(), UnknownKeywords::kFirstId);
}

TEST(UnknownKeywordIds, PrintBackAsWrittenThroughTheirTable) {
  UnknownKeywords unknown;
  auto a = edn_to_value(&family(), edn(":x/a"), &unknown);
  auto plain = edn_to_value(&family(), edn(":plain"), &unknown);
  ASSERT_TRUE(a && plain);
  EXPECT_EQ(value_to_edn(family(), *a, &unknown), edn(":x/a"));
  EXPECT_EQ(value_to_edn(family(), *plain, &unknown), edn(":plain"));
  // Another run's table, or none, cannot name them.
  UnknownKeywords other;
  // The id is meaningful only with the table that issued it. Elsewhere it prints as -1 and not as
  // some other keyword.
  EXPECT_EQ(value_to_edn(family(), *a, &other).display(), "-1");
  EXPECT_EQ(value_to_edn(family(), *a, nullptr).display(), "-1");
}

// ---- Value to EDN -----------------------------------------------------------

Value sealed(uint64_t cls, tolvek_core::ValueType type) {
  // The epoch and the body are filled in to show that they stay out of the output; the redacted
  // form is expected to carry the class and the type alone.
  tolvek_core::Sealed s;
  s.class_ = EntityId(cls);
  s.epoch = 7;
  s.vtype = type;
  s.body = tolvek_core::SharedBytes::copy_of(std::string_view("secret"));
  return Value::Sealed(s);
}

struct OutCase {
  Value value;
  const char* printed;
};

// The notable rows are ids outside the signed range. An unnamed keyword prints as "#kw n" up to
// 2^63 - 1 and as -1 from 2^63 on. References and class ids are capped instead, so 2^63 + 1 prints
// as 9223372036854775807. A class prints by name when the database has one for it, as with
// :class/pii, and otherwise by number, as with 151.
TEST(ValueToEdn, RendersEveryVariant) {
  using VT = tolvek_core::ValueType;
  const std::vector<OutCase> cases = {
      {Value::Bool(true), "true"},
      {Value::Long(-3), "-3"},
      {Value::Double(2.5), "2.5"},
      {Value::Instant(-5), "#inst -5"},
      {Value::Instant(1'700'000'000'000), "#inst 1700000000000"},
      {Value::Uuid(0xabcULL), "#uuid \"00000000000000000000000000000abc\""},
      {Value::Uuid(~tolvek_core::Uuid128{0}), "#uuid \"ffffffffffffffffffffffffffffffff\""},
      {Value::Keyword(interned("mood/calm")), ":mood/calm"},
      {Value::Keyword(12345), "#kw 12345"},
      {Value::Keyword(kTwo63 - 1), "#kw 9223372036854775807"},
      {Value::Keyword(kTwo63), "-1"},
      {Value::Keyword(~uint64_t{0}), "-1"},
      {Value::Str("Al \"x\""), "\"Al \\\"x\\\"\""},
      {Value::Bytes(std::vector<uint8_t>{0x00, 0xff}), "#bytes \"00ff\""},
      {Value::Bytes(std::vector<uint8_t>{0xAB, 0x01, 0x10}), "#bytes \"ab0110\""},
      {Value::Bytes(std::vector<uint8_t>{}), "#bytes \"\""},
      {Value::Ref(EntityId(5)), "5"},
      {Value::Ref(EntityId(kTwo63 - 1)), "9223372036854775807"},
      {Value::Ref(EntityId(kTwo63 + 1)), "9223372036854775807"},
      {sealed(family::kPii, VT::Str), "#tolvek/redacted {:class :class/pii, :type :db.type/string}"},
      {sealed(151, VT::Long), "#tolvek/redacted {:class 151, :type :db.type/long}"},
      {sealed(~uint64_t{0}, VT::Ref), "#tolvek/redacted {:class 9223372036854775807, :type :db.type/ref}"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_edn(family(), c.value, nullptr).display(), c.printed);
}

TEST(ValueToEdn, RedactedFormNamesEveryValueType) {
  // The position in this array is the numeric code of the type, so the order must follow the
  // ValueType enum from 0 to 8.
  const char* names[] = {"boolean", "long", "double", "instant", "uuid", "keyword", "string", "bytes", "ref"};
  for (uint8_t code = 0; code < 9; ++code) {
    const auto type = static_cast<tolvek_core::ValueType>(code);
    const Edn out = value_to_edn(family(), sealed(family::kPii, type), nullptr);
    // inner() is used next, so the tagged form is required first.
    ASSERT_TRUE(out.is(Edn::Kind::Tagged));
    const Edn* t = out.inner().get(Edn::keyword("type"));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(*t, Edn::Keyword(Keyword("db.type", names[code])));
  }
}

// EDN maps are kept sorted by key, and map producers must supply them that way; here :class has to
// precede :type.
TEST(ValueToEdn, RedactedMapIsSortedWithTwoPairs) {
  const Edn out = value_to_edn(family(), sealed(family::kPii, tolvek_core::ValueType::Str), nullptr);
  ASSERT_EQ(out.inner().pairs().size(), 2u);
  EXPECT_LT(out.inner().pairs()[0].first, out.inner().pairs()[1].first);
}

// What the input side can express comes back unchanged through the output
// side; references and the input-only tags are the documented exceptions.
TEST(Boundary, RoundTripsWhatBothSidesExpress) {
  const char* texts[] = {
      "true", "-7", "2.5", "\"s\"", ":person/name", "#inst -5", "#uuid \"0000000000000000000000000000abcd\""};
  for (const char* t : texts) {
    UnknownKeywords unknown;
    // One table serves both directions, because a keyword that got its id from it can be printed
    // only through it.
    auto v = edn_to_value(&family(), edn(t), &unknown);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_EQ(value_to_edn(family(), *v, &unknown), edn(t)) << t;
  }
  // A reference prints as a plain number, so reading "1000" back would give a long and not a
  // reference. That is why it stands outside the loop.
  EXPECT_EQ(value_to_edn(family(), *edn_to_value(&family(), edn("#eid 1000"), nullptr), nullptr),
            edn("1000"));
}

}  // namespace
}  // namespace tolvek_query::test
