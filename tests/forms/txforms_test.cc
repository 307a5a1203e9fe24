/*
 * Checks how EDN forms in a transaction become typed values, entity references or error texts. A
 * form goes through tx_value with the database, an interner and an attribute id; the attribute's
 * type decides whether it is read as an entity position or as a scalar that may be widened. The
 * later tests call the steps beneath it directly: coerce, decode_hex, scalar_value and the sealed
 * form in both directions. Nearly all tests are tables that compare debug or display texts, so a
 * change of wording in those texts shows up here as a failure. The TxValueTest cases share a
 * fixture made anew for each test, since conversion may add keywords to the interner.
 */
#include "forms/txforms.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/hex.h"
#include "edn_build.h"
#include "orders_fixture.h"

namespace tolvek_forms::txforms {
namespace {

using namespace tolvek_forms_test;
using tolvek_core::Keyword;
using tolvek_core::KeywordInterner;
using tolvek_core::Sealed;
using tolvek_core::SharedBytes;
using tolvek_core::Uuid128;
using tolvek_core::Value;

// All 128 bits set, 2^128 - 1: the value of 32 hex digits f and the largest a uuid can hold.
constexpr Uuid128 kMaxUuid = ~Uuid128{0};

// Gives an absent value a text of its own, so that optionals can be compared and printed as
// strings. A comparison through it is as fine as what debug() prints.
std::string debug(const std::optional<Value>& v) { return v ? v->debug() : "none"; }

class TxValueTest : public ::testing::Test {
 protected:
  // Must stay declared before interner_, which is initialised from it.
  tolvek_db::Db db_ = order_db();
  // A separate copy, so keywords interned by a conversion do not reach the database; one of the
  // tests below relies on the difference.
  KeywordInterner interner_ = db_.interner();

  // Folds value and refusal into one string; the "error: " prefix keeps a refusal from passing for
  // a value.
  std::string convert(uint64_t attr, const Edn& x) {
    auto got = tx_value(db_, interner_, EntityId(attr), x);
    return got.ok() ? got->debug() : "error: " + got.error().display();
  }
};

// The attribute's type steers the reading: the long 5 becomes 5.0 for kTotal, an instant for kAt,
// entity 5 for kCustomer, and stays a long for kNote. A lookup ref yields the entity it finds, so
// [:order/id 7] gives a ref to 1000.
TEST_F(TxValueTest, ConvertsAndWidensToTheAttributeType) {
  struct Case {
    uint64_t attr;
    Edn x;
    Value want;
  };
  const Case cases[] = {
      {kOrderId, lng(42), Value::Long(42)},
      {kTotal, lng(5), Value::Double(5.0)},
      {kTotal, Edn::Double(2.5), Value::Double(2.5)},
      {kAt, lng(5), Value::Instant(5)},
      {kAt, tagged("inst", lng(-86400000)), Value::Instant(-86400000)},
      {kNote, str("hi"), Value::Str("hi")},
      {kNote, lng(5), Value::Long(5)},  // no type check beyond widening
      {kNote, Edn::Bool(true), Value::Bool(true)},
      {kBlob, tagged("bytes", str("0a0B")), Value::Bytes(std::vector<uint8_t>{0x0a, 0x0b})},
      {kBlob, tagged("bytes", str("")), Value::Bytes(std::vector<uint8_t>{})},
      {kCode, tagged("uuid", str("ff")), Value::Uuid(0xff)},
      // Ref attributes take every entity position.
      {kCustomer, lng(5), Value::Ref(EntityId(5))},
      {kCustomer, lng(0), Value::Ref(EntityId(0))},
      {kCustomer, tagged("eid", lng(9)), Value::Ref(EntityId(9))},
      {kCustomer, kw("order/note"), Value::Ref(EntityId(kNote))},
      {kCustomer, vec({kw("order/id"), lng(7)}), Value::Ref(EntityId(kOrder))},
      // A long lookup value widened to the double attribute's type.
      {kCustomer, vec({kw("order/total"), lng(7)}), Value::Ref(EntityId(kOrder))},
      {kCustomer, vec({kw("order/color"), kw("color/red")}), Value::Ref(EntityId(kOrder))},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.attr, c.x), c.want.debug()) << c.x;
}

// Pins the whole message, including how the offending form is printed back. The texts tell apart a
// lookup ref that is well formed but matches nothing ("did not resolve"), a vector of the wrong
// length ("bad entity position") and a first item that is not an attribute name ("bad transaction
// form").
TEST_F(TxValueTest, RefusesWithTheFullText) {
  struct Case {
    uint64_t attr;
    Edn x;
    const char* want;
  };
  // An attribute is named in the text by what is known of it: :order/nope has no ident and is
  // shown as the keyword, while :order/loose resolves to an id without a schema entry and is shown
  // as EntityId(108). The text +a00 has an even length, so it is the digit check and not the
  // length check that must refuse it.
  const Case cases[] = {
      {72, lng(1), "unknown attribute EntityId(72)"},
      {kLoose, lng(1), "unknown attribute EntityId(108)"},
      {kCustomer, str("order-1"),
       "bad value value-position tempid \"order-1\" must be resolved by the client"},
      {kCustomer, vec({kw("order/id"), lng(42)}), "bad value lookup ref [:order/id 42] did not resolve"},
      {kCustomer, vec({kw("order/color"), kw("color/blue")}),
       "bad value lookup ref [:order/color :color/blue] did not resolve"},
      {kCustomer, vec({kw("order/id"), lng(42), lng(1)}), "bad entity position: [:order/id 42 1]"},
      {kCustomer, vec({}), "bad entity position: []"},
      {kCustomer, vec({lng(7), lng(42)}), "bad transaction form: attribute position 7"},
      {kCustomer, vec({kw("order/nope"), lng(42)}), "unknown attribute :order/nope"},
      {kCustomer, vec({kw("order/loose"), lng(42)}), "unknown attribute EntityId(108)"},
      {kCustomer, vec({kw("order/id"), Edn::Nil()}), "bad value [:order/id nil]"},
      {kCustomer, kw("order/nope"), "unknown attribute :order/nope"},
      {kCustomer, lng(-3), "bad entity position: -3"},
      {kCustomer, tagged("eid", lng(-1)), "bad entity position: #eid -1"},
      {kCustomer, tagged("eid", str("1")), "bad entity position: #eid \"1\""},
      {kCustomer, tagged("tx", lng(1)), "bad entity position: #tx 1"},
      {kCustomer, Edn::Nil(), "bad entity position: nil"},
      {kCustomer, Edn::Double(1.0), "bad entity position: 1.0"},
      {kCustomer, lst({lng(1)}), "bad entity position: (1)"},
      {kNote, Edn::Nil(), "bad value nil"},
      {kNote, vec({lng(1)}), "bad value [1]"},
      {kNote, Edn::Symbol("x"), "bad value x"},
      {kNote, tagged("kw", lng(1)), "bad value #kw 1"},
      {kBlob, tagged("bytes", str("abc")), "bad value #bytes \"abc\""},
      {kBlob, tagged("bytes", str("zz")), "bad value #bytes \"zz\""},
      {kBlob, tagged("bytes", str("+a0")), "bad value #bytes \"+a0\""},
      {kBlob, tagged("bytes", str("+a00")), "bad value #bytes \"+a00\""},
      {kAt, tagged("inst", str("2020")), "bad value #inst \"2020\""},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.attr, c.x), std::string("error: ") + c.want) << c.x;
}

// In entity position :db/current-tx becomes a tempid with one fixed text, so every use of it names
// the same entity. As the value of a ref attribute it is refused just like a string tempid,
// because tx_value returns finished values and cannot resolve one.
TEST_F(TxValueTest, CurrentTxIsAFixedTempidRefusedAsAValue) {
  const std::string want = "error: bad value value-position tempid \"" + std::string(kCurrentTxTempid) +
                           "\" must be resolved by the client";
  EXPECT_EQ(convert(kCustomer, kw("db/current-tx")), want);
  auto first = entity_ref(db_, kw("db/current-tx"));
  auto second = entity_ref(db_, kw("db/current-tx"));
  // Both results are dereferenced below, which needs them to hold a value.
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, EntityRef(Tempid{std::string(kCurrentTxTempid)}));
  EXPECT_EQ(*first, *second);
  // A plain string in entity position is a tempid with that same text.
  EXPECT_EQ(*entity_ref(db_, str("order-1")), EntityRef(Tempid{"order-1"}));
}

// A new keyword value gets its id from the interner passed to tx_value, while the database's own
// interner stays as it was.
TEST_F(TxValueTest, KeywordValuesAreInternedIntoTheGivenInterner) {
  // The id the next new keyword will receive; it has to be read before the conversion, which uses
  // it up.
  const uint64_t next = interner_.next();
  EXPECT_EQ(convert(kColor, kw("color/blue")), Value::Keyword(next).debug());
  EXPECT_EQ(interner_.get(Keyword::parse("color/blue")), next);
  EXPECT_FALSE(db_.interner().get(Keyword::parse("color/blue")).has_value());
  // A keyword already known keeps its id.
  const uint64_t red = *db_.interner().get(Keyword::parse("color/red"));
  EXPECT_EQ(convert(kColor, kw("color/red")), Value::Keyword(red).debug());
}

// entity_ref takes no interner to write to, so a lookup keyword the database does not know cannot
// get an id. It is given the largest uint64 instead, and the reference stays well formed; tx_value
// then reports it as one that did not resolve.
TEST_F(TxValueTest, LookupRefKeywordsAreNeverInterned) {
  auto ref = entity_ref(db_, vec({kw("order/color"), kw("color/blue")}));
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(*ref,
            EntityRef(LookupRef{EntityId(kColor), Value::Keyword(std::numeric_limits<uint64_t>::max())}));
  EXPECT_FALSE(interner_.get(Keyword::parse("color/blue")).has_value());
}

// coerce reports no error: a pair it does not widen comes back unchanged. That covers a negative
// long for a ref, as -5 is no entity id, though the same -5 is a valid instant. Widening goes one
// way, so the double 5.0 is not narrowed to a long.
TEST(CoerceTest, WidensLongsOnly) {
  using tolvek_core::ValueType;
  struct Case {
    Value v;
    ValueType type;
    Value want;
  };
  const Case cases[] = {
      {Value::Long(5), ValueType::Double, Value::Double(5.0)},
      {Value::Long(5), ValueType::Instant, Value::Instant(5)},
      {Value::Long(5), ValueType::Ref, Value::Ref(EntityId(5))},
      {Value::Long(-5), ValueType::Ref, Value::Long(-5)},
      {Value::Long(-5), ValueType::Instant, Value::Instant(-5)},
      {Value::Long(5), ValueType::Long, Value::Long(5)},
      {Value::Long(5), ValueType::Str, Value::Long(5)},
      {Value::Double(5.0), ValueType::Long, Value::Double(5.0)},
      {Value::Str("5"), ValueType::Ref, Value::Str("5")},
  };
  for (const auto& c : cases) EXPECT_EQ(coerce(c.v, c.type).debug(), c.want.debug()) << c.v.debug();
}

// Refusal is nullopt, which differs from a successful decoding to zero bytes. The texts with a
// sign, a space or an 0x prefix are ones that a number parser in the style of strtoul would let
// through; most of them have an even length, so each character must be checked as a digit.
TEST(DecodeHexTest, PairsOfDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::vector<uint8_t>> want;
  };
  const Case cases[] = {
      {"", std::vector<uint8_t>{}},
      {"0a0B", std::vector<uint8_t>{0x0a, 0x0b}},
      {"00ffFF7f", std::vector<uint8_t>{0x00, 0xff, 0xff, 0x7f}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"+a0", std::nullopt},
      {"+a00", std::nullopt},
      {"a+", std::nullopt},
      {"0x00", std::nullopt},
      {" 0", std::nullopt},
      {"0g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hex(c.text), c.want) << c.text;
}

// A uuid is written as one plain hex number of up to 128 bits, in either letter case and without
// dashes or prefix. The limit is on the value and not on the length of the text.
TEST(ScalarValueTest, UuidTexts) {
  // 32 digits of 4 bits each fill the 128 bits exactly. A zero in front changes nothing, while a 1
  // in front needs bit 128 and must be refused, not wrapped round.
  const std::string f32(32, 'f');
  struct Case {
    std::string text;
    std::optional<Uuid128> want;
  };
  const Case cases[] = {
      {"1", Uuid128{1}},
      {"00ff", Uuid128{0xff}},
      {"ABCdef", Uuid128{0xabcdef}},
      {f32, kMaxUuid},
      {"0" + f32, kMaxUuid},                       // 33 digits, a leading zero
      {"0000" + f32, kMaxUuid},                    // any number of leading zeros
      {"1" + std::string(32, '0'), std::nullopt},  // 2^128
      {"1" + f32, std::nullopt},                   // above 2^128 - 1
      {"0x1f", std::nullopt},
      {"123e4567-e89b-12d3-a456-426614174000", std::nullopt},
      {"-1", std::nullopt},
      {"ff-", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"", std::nullopt},
      {"g", std::nullopt},
  };
  for (const auto& c : cases) {
    KeywordInterner interner;
    // Lifts the expected number into a Value, keeping "refused" as nullopt, so that both sides go
    // through the same debug().
    const std::optional<Value> want = c.want ? std::optional(Value::Uuid(*c.want)) : std::nullopt;
    EXPECT_EQ(debug(scalar_value(tagged("uuid", str(c.text)), interner)), debug(want)) << c.text;
  }
}

// scalar_value knows no attribute and so answers with an absent value instead of an error;
// tx_value turns that into "bad value", as the refusal table shows for nil and [1]. An unknown tag
// is not dropped in favour of its inner value, and a known tag with a payload of the wrong type is
// refused as well.
TEST(ScalarValueTest, ValuesWithoutATypedForm) {
  const Edn cases[] = {
      Edn::Nil(),
      Edn::Symbol("x"),
      lst({lng(1)}),
      vec({lng(1)}),
      map({{kw("a"), lng(1)}}),
      Edn::Set({lng(1)}),
      tagged("foo", lng(1)),
      tagged("eid", lng(-1)),
      tagged("eid", str("1")),
      tagged("inst", str("1")),
      tagged("uuid", lng(1)),
      tagged("bytes", lng(1)),
      tagged("tolvek/sealed", lng(1)),
      tagged("tolvek/sealedx", map({})),
      tagged("tolvek/Sealed", map({})),
  };
  for (const auto& x : cases) {
    KeywordInterner interner;
    EXPECT_EQ(debug(scalar_value(x, interner)), "none") << x;
  }
}

// Takes the class as a plain uint64, so a test can build ids beyond the range of a signed long.
Sealed sealed_of(uint64_t cls, uint32_t epoch, tolvek_core::ValueType type, std::vector<uint8_t> body) {
  Sealed s;
  s.class_ = EntityId(cls);
  s.epoch = epoch;
  s.vtype = type;
  s.body = SharedBytes::copy_of(body);
  return s;
}

// The tag is not part of the payload: sealed_value reads the inner map, while scalar_value and
// tx_value take the tagged form. The map's keys are rendered in ascending order, and the body as
// lower-case hex.
TEST(SealedFormTest, RendersAndReadsBack) {
  const Sealed s = sealed_of(3, 1, tolvek_core::ValueType::Long, {0x00, 0xff});
  const Edn form = sealed_to_edn(s);
  EXPECT_EQ(form.display(), "#tolvek/sealed {:body \"00ff\", :class 3, :epoch 1, :vtype :db.type/long}");
  EXPECT_EQ(debug(sealed_value(form.inner())), Value::Sealed(s).debug());
  // Through scalar_value (the tag) and tx_value (any attribute) alike.
  KeywordInterner interner;
  EXPECT_EQ(debug(scalar_value(form, interner)), Value::Sealed(s).debug());
  tolvek_db::Db db = order_db();
  // kNote is a string attribute and the sealed value is marked as a long, yet it passes: the type
  // inside is not compared with the attribute's.
  EXPECT_EQ(tx_value(db, interner, EntityId(kNote), form)->debug(), Value::Sealed(s).debug());
}

TEST(SealedFormTest, EveryValueTypeNameAndTheClassCap) {
  // Indexed by value type code, so the order matters. A new type needs its name added here,
  // because the loop runs up to MAX_VALUE_TYPE_CODE.
  const char* names[] = {"boolean", "long", "double", "instant", "uuid", "keyword", "string", "bytes", "ref"};
  for (uint8_t code = 0; code <= tolvek_core::MAX_VALUE_TYPE_CODE; ++code) {
    const auto type = *tolvek_core::value_type_from_code(code);
    EXPECT_EQ(value_type_named(names[code]), type);
    const Edn form = sealed_to_edn(sealed_of(1, 0, type, {}));
    EXPECT_EQ(
        form.display(),
        std::string("#tolvek/sealed {:body \"\", :class 1, :epoch 0, :vtype :db.type/") + names[code] + "}");
    EXPECT_EQ(debug(sealed_value(form.inner())), Value::Sealed(sealed_of(1, 0, type, {})).debug());
  }
  EXPECT_EQ(value_type_named("text"), std::nullopt);
  EXPECT_EQ(value_type_named("Long"), std::nullopt);
  // The class is 2^63 + 5, above the largest signed 64-bit number that an EDN long can hold, and
  // is rendered as that largest number, 2^63 - 1. Such a class therefore does not survive a round
  // trip. The epoch is the uint32 maximum and fits as it is.
  const Edn capped =
      sealed_to_edn(sealed_of(uint64_t{1} << 63 | 5, 4294967295u, tolvek_core::ValueType::Str, {1}));
  EXPECT_EQ(
      capped.display(),
      "#tolvek/sealed {:body \"01\", :class 9223372036854775807, :epoch 4294967295, :vtype :db.type/string}");
}

// Each refused payload departs from the good one in a single respect, so a failure points at one
// check: a range, a type, a name, the hex text, a missing key or the shape of the whole.
TEST(SealedFormTest, PayloadsReadAndRefused) {
  const Edn body = str("00ff");
  const Edn cls = lng(3);
  const Edn epoch = lng(1);
  const Edn vtype = kw("db.type/long");
  // Lists the keys in ascending order, since map() does not sort. The parts come by value, so the
  // same body, cls, epoch and vtype can serve many cases.
  auto payload = [](Edn b, Edn c, Edn e, Edn v) {
    return map({{kw("body"), std::move(b)},
                {kw("class"), std::move(c)},
                {kw("epoch"), std::move(e)},
                {kw("vtype"), std::move(v)}});
  };
  // The one result of all accepted cases: upper-case hex, a #bytes tag around the body and another
  // namespace on the type leave no trace in the value.
  const std::string want = Value::Sealed(sealed_of(3, 1, tolvek_core::ValueType::Long, {0x00, 0xff})).debug();
  struct Case {
    Edn payload;
    bool read;
  };
  // The epoch 4294967296 is 2^32, one more than a uint32 holds; it must be refused and not cut
  // down to 0.
  const Case cases[] = {
      {payload(body, cls, epoch, vtype), true},
      {payload(tagged("bytes", body), cls, epoch, vtype), true},
      {payload(str("00FF"), cls, epoch, vtype), true},
      {payload(body, cls, epoch, kw("long")), true},           // namespace ignored
      {payload(body, cls, epoch, kw("other.ns/long")), true},  // namespace ignored
      {payload(body, cls, lng(4294967296), vtype), false},
      {payload(body, cls, lng(-1), vtype), false},
      {payload(body, lng(-3), epoch, vtype), false},
      {payload(body, cls, epoch, kw("db.type/text")), false},
      {payload(body, cls, epoch, str("long")), false},
      {payload(str("0ff"), cls, epoch, vtype), false},
      {payload(str("zz"), cls, epoch, vtype), false},
      {payload(tagged("bytes", lng(1)), cls, epoch, vtype), false},
      {payload(tagged("hex", body), cls, epoch, vtype), false},
      {payload(body, Edn::Double(3.0), epoch, vtype), false},
      {map({{kw("class"), cls}, {kw("epoch"), epoch}, {kw("vtype"), vtype}}), false},
      {map({{kw("body"), body}, {kw("epoch"), epoch}, {kw("vtype"), vtype}}), false},
      {map({{kw("body"), body}, {kw("class"), cls}, {kw("vtype"), vtype}}), false},
      {map({{kw("body"), body}, {kw("class"), cls}, {kw("epoch"), epoch}}), false},
      {vec({body, cls, epoch, vtype}), false},
      {Edn::Nil(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(debug(sealed_value(c.payload)), c.read ? want : "none") << c.payload;
  // The other side of that limit: 2^32 - 1 is still read.
  EXPECT_EQ(debug(sealed_value(payload(body, cls, lng(4294967295), vtype))),
            Value::Sealed(sealed_of(3, 4294967295u, tolvek_core::ValueType::Long, {0x00, 0xff})).debug());
}

// The fixed part of each error kind. Only "bad transaction form" and "bad entity position" put a
// colon before the detail.
TEST(TxFormErrorTest, Texts) {
  EXPECT_EQ(TxFormError::BadForm("x").display(), "bad transaction form: x");
  EXPECT_EQ(TxFormError::UnknownAttribute("x").display(), "unknown attribute x");
  EXPECT_EQ(TxFormError::BadEntityPosition("x").display(), "bad entity position: x");
  EXPECT_EQ(TxFormError::BadValue("x").display(), "bad value x");
}

}  // namespace
}  // namespace tolvek_forms::txforms
