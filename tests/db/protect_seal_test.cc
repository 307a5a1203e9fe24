/*
 * Checks how an attribute value is sealed under a protection class and opened again. Sealing takes
 * the class from the attribute's timeline, finds the key for the class's epoch, then encodes, pads
 * and seals the value, with key id, epoch, attribute and value type bound in as additional data.
 * Opening trusts none of the labels on a sealed value until that data authenticates. The helpers
 * are compared with exact bytes and lengths, and two tables of failures fix which check reports
 * first.
 */
#include <gtest/gtest.h>

#include "core/blake3.h"
#include "crypt/seal.h"
#include "db/protect.h"
#include "protect_fixture.h"

namespace tolvek_db {
namespace {

using namespace tolvek_db_test;
using tolvek_core::Keyword;
using tolvek_core::KeywordInterner;
using tolvek_core::ProtectionScope;
using tolvek_core::Sealed;
using tolvek_core::Value;
using tolvek_core::ValueType;

std::string hex(std::span<const std::uint8_t> b) { return tolvek_core::to_hex(b); }

TEST(SealAadTest, GoldenBytes) {
  // "tolvek/seal-v1" "k1" | epoch 3 | attribute 100 | Str (6)
  EXPECT_EQ(hex(protect::seal_aad("k1", 3, EntityId(100), ValueType::Str)),
            "746f6c76656b2f7365616c2d76316b3100000003000000000000006406");
  // The eight id bytes all differ, so a wrong byte order would show: they must come out as 01 to
  // 08, most significant first, before the type code 08 for Ref.
  const auto aad = protect::seal_aad("", 0xfffffffe, EntityId(0x0102030405060708), ValueType::Ref);
  EXPECT_EQ(hex(aad), "746f6c76656b2f7365616c2d7631fffffffe010203040506070808");
  // The prefix takes 14 bytes, the epoch 4, the attribute 8 and the type 1.
  EXPECT_EQ(aad.size(), 27u);
}

// Lengths round up and stay put when they already fit: 17 with 16 becomes 32, while 16 stays 16
// and 0 stays 0. The multiple need not be a power of two, as 7 with 3 gives 9. A padding of 0
// means no padding and must not reach a remainder operation.
TEST(PadTest, FillsUpToTheNextMultiple) {
  struct Case {
    std::size_t len;
    std::optional<std::uint32_t> padding;
    std::size_t padded;
  };
  const Case cases[] = {
      {5, 16, 16},          {16, 16, 16}, {17, 16, 32}, {0, 16, 0},
      {5, std::nullopt, 5}, {5, 0, 5},    {5, 1, 5},    {7, 3, 9},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> pt(c.len, 0xab);
    protect::pad(pt, c.padding);
    ASSERT_EQ(pt.size(), c.padded) << c.len;
    for (std::size_t i = c.len; i < pt.size(); ++i) EXPECT_EQ(pt[i], 0) << i;
  }
}

class SealValueTest : public ::testing::Test {
 protected:
  tolvek_core::Schema schema_ = base_schema();
  ClassKeys keys_ = full_keys();
  KeywordInterner interner_;

  tolvek_core::Result<Sealed, ProtectError> seal(EntityId attr, const Value& v) {
    return protect::seal_value(schema_, keys_, attr, v, interner_);
  }
};

TEST_F(SealValueTest, RoundTripsEveryType) {
  // A keyword value carries an interner id, so the keyword has to be interned before the table
  // looks up that id and dereferences the result.
  interner_.intern(Keyword::parse("color/red"));
  struct Case {
    ValueType type;
    Value value;
  };
  const Case cases[] = {
      {ValueType::Bool, Value::Bool(true)},
      {ValueType::Long, Value::Long(-42)},
      {ValueType::Double, Value::Double(2.5)},
      {ValueType::Instant, Value::Instant(1700000000000)},
      {ValueType::Uuid, Value::Uuid(12345)},
      {ValueType::Keyword, Value::Keyword(*interner_.get(Keyword::parse("color/red")))},
      {ValueType::Str, Value::Str("alice")},
      {ValueType::Bytes, Value::Bytes(std::vector<std::uint8_t>{0, 1, 0, 2})},
      {ValueType::Ref, Value::Ref(EntityId(77))},
  };
  for (const auto& c : cases) {
    const EntityId attr(200 + tolvek_core::code(c.type));
    schema_.insert(make_attr(attr, c.type));
    // The 1 is the point on the timeline where the class starts to apply; the epoch 3 expected
    // below belongs to the class itself.
    schema_.set_protection(attr, timeline({{1, kPii}}));
    auto sealed = seal(attr, c.value);
    ASSERT_TRUE(sealed.ok()) << sealed.error().display();
    EXPECT_EQ(sealed->class_, kPii);
    EXPECT_EQ(sealed->epoch, 3u);
    EXPECT_EQ(sealed->vtype, c.type);
    auto opened = protect::open_value(schema_, keys_, attr, *sealed, interner_);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(*opened, c.value) << opened->debug();
  }
}

TEST_F(SealValueTest, BodyIsTheDeterministicSealOfThePaddedPlaintext) {
  // Checks the body independently of open_value: plaintext "alice" as a Str
  // encoding, padded to 16, sealed under the class key with the seal AAD.
  tolvek_core::ProtectionClass cls = *schema_.class_(kPii);
  cls.padding = 16;
  schema_.insert_class(cls);
  auto sealed = seal(kName, Value::Str("alice"));
  ASSERT_TRUE(sealed.ok());
  // One tag byte, five letters and two closing zeros make 8 bytes; the resize then adds 8 zeros of
  // padding.
  std::vector<std::uint8_t> pt = {0x70, 'a', 'l', 'i', 'c', 'e', 0, 0};
  pt.resize(16, 0);
  // Whole bodies can be compared because equal key, additional data and plaintext give equal
  // bytes. The text "pii" is the class's key id, which is separate from its entity id kPii.
  const auto expected = tolvek_crypt::seal_deterministic(
      *keys_.find(kPii, 3), protect::seal_aad("pii", 3, kName, ValueType::Str), pt);
  EXPECT_EQ(hex(sealed->body.span()), hex(expected.value()));
}

// The seal adds 16 bytes to the padded plaintext. "ab" encodes to 5 bytes, giving 16 + 16 = 32
// with padding and 5 + 16 = 21 without. Opening must drop the fill again and return the original
// text.
TEST_F(SealValueTest, PaddingSizesTheBody) {
  struct Case {
    std::optional<std::uint32_t> padding;
    std::string text;  // encodes to text.size() + 3 bytes
    std::size_t body;
  };
  const Case cases[] = {
      {16, "ab", 32},                  // 5 plaintext bytes fill to 16
      {16, std::string(13, 'x'), 32},  // exactly 16: no fill
      {std::nullopt, "ab", 21},
      {0, "ab", 21},
  };
  for (const auto& c : cases) {
    tolvek_core::ProtectionClass cls = *schema_.class_(kPii);
    cls.padding = c.padding;
    schema_.insert_class(cls);
    auto sealed = seal(kName, Value::Str(c.text));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->body.size(), c.body) << c.text;
    auto opened = protect::open_value(schema_, keys_, kName, *sealed, interner_);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, Value::Str(c.text));
  }
}

// Both attributes use the same class, key and text, so the attribute id in the additional data is
// what makes the bodies differ.
TEST_F(SealValueTest, DeterministicAndBoundToTheAttribute) {
  schema_.insert(make_attr(kPlain, ValueType::Str));
  schema_.set_protection(kPlain, timeline({{1, kPii}}));
  auto a = seal(kName, Value::Str("alice"));
  auto b = seal(kName, Value::Str("alice"));
  auto other = seal(kPlain, Value::Str("alice"));
  ASSERT_TRUE(a.ok() && b.ok() && other.ok());
  EXPECT_EQ(Value::Sealed(*a), Value::Sealed(*b));
  EXPECT_NE(hex(a->body.span()), hex(other->body.span()));

  // A body sealed for another attribute does not open here.
  auto moved = protect::open_value(schema_, keys_, kName, *other, interner_);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), ProtectError::not_authentic(kPii, 3));
}

// kNoRecord is protected but has no attribute record to declare a type. Str is assumed in that
// case, so a Long is refused instead of being sealed as a Long.
TEST_F(SealValueTest, NoRecordMeansStr) {
  auto sealed = seal(kNoRecord, Value::Str("x"));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->vtype, ValueType::Str);
  auto wrong = seal(kNoRecord, Value::Long(1));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().display(), "attribute 103 holds Str values; this one is not");
}

// Each row breaks one step of seal_value while later steps would fail too,
// so the row's error shows the order of the checks.
TEST_F(SealValueTest, FailuresInOrder) {
  // Labelled Str, this passes the type check on kName and is refused later, when the plaintext is
  // encoded. On kAge, which holds Long, it is already a type mismatch.
  const Sealed nested{kPii, 3, ValueType::Str, tolvek_core::SharedBytes::copy_of(std::string_view("x"))};
  const Value unresolvable_kw = Value::Keyword(999);
  struct Case {
    const char* name;
    std::function<void(tolvek_core::Schema&, ClassKeys&)> edit;
    EntityId attr;
    Value value;
    std::string text;
  };
  // The order established is: protected now, class installed, scope, value type, key, plaintext
  // encoding. Long(1) on a Str attribute is the later fault waiting behind the first rows.
  const Case cases[] = {
      {"never protected", [](auto&, auto&) {}, kPlain, Value::Long(1), "attribute 102 is not protected"},
      {"unprotected now",
       [](auto& s, auto&) {
         // Sealing goes by the last entry. The class set at 1 ended at 9, so the attribute counts
         // as unprotected despite its history.
         s.set_protection(kName, timeline({{1, kPii}, {9, std::nullopt}}));
       },
       kName, Value::Long(1), "attribute 100 is not protected"},
      {"class not installed",
       [](auto& s, auto&) {
         s.set_protection(kName, timeline({{1, EntityId(77)}}));
       },
       kName, Value::Long(1), "protection class 77 is not installed"},
      {"entity scope",
       [](auto& s, auto&) {
         auto c = *s.class_(kPii);
         c.scope = ProtectionScope::Entity;
         s.insert_class(c);
       },
       kName, Value::Long(1),
       "protection class 50 uses :db.protect.scope/entity, which this build cannot seal"},
      {"type mismatch before missing key", [](auto&, auto& k) { k = ClassKeys(); }, kName, Value::Long(1),
       "attribute 100 holds Str values; this one is not"},
      {"sealed of another type is a mismatch", [](auto&, auto&) {}, kAge, Value::Sealed(nested),
       "attribute 101 holds Long values; this one is not"},
      {"missing key before plaintext", [](auto&, auto& k) { k = ClassKeys(); }, kName, Value::Sealed(nested),
       "no key for protection class 50 at epoch 3"},
      {"key of another epoch",
       [](auto&, auto& k) {
         k = ClassKeys();
         k.insert(kPii, 2, shared_key(1));
       },
       kName, Value::Str("a"), "no key for protection class 50 at epoch 3"},
      {"nested", [](auto&, auto&) {}, kName, Value::Sealed(nested),
       "seal plaintext: sealed values cannot nest"},
      {"unresolvable keyword", [](auto& s, auto&) { s.insert(make_attr(kName, ValueType::Keyword)); }, kName,
       unresolvable_kw, "seal plaintext: unresolvable keyword id 999"},
  };
  for (const auto& c : cases) {
    // Each row starts from fresh copies, so that an edit such as dropping the keys cannot reach
    // later rows.
    tolvek_core::Schema schema = base_schema();
    ClassKeys keys = full_keys();
    c.edit(schema, keys);
    auto sealed = protect::seal_value(schema, keys, c.attr, c.value, interner_);
    ASSERT_FALSE(sealed.ok()) << c.name;
    EXPECT_EQ(sealed.error().display(), c.text) << c.name;
  }
}

TEST_F(SealValueTest, OpenFailuresInOrder) {
  const Sealed good = seal(kName, Value::Str("alice")).value();
  Sealed relabelled = good;
  // The type is part of the additional data, so relabelling fails authentication before any
  // decoding.
  relabelled.vtype = ValueType::Bytes;
  Sealed tampered = good;
  auto body = std::vector<std::uint8_t>(good.body.span().begin(), good.body.span().end());
  body[0] ^= 1;
  tampered.body = tolvek_core::SharedBytes::copy_of(body);
  Sealed unknown_class = good;
  unknown_class.class_ = EntityId(77);
  Sealed old_epoch = good;
  // Opening looks up the key by the epoch stored in the value, not by the class's current epoch,
  // and epoch 2 has no key.
  old_epoch.epoch = 2;

  struct Case {
    const char* name;
    std::function<void(tolvek_core::Schema&, ClassKeys&)> edit;
    EntityId attr;
    Sealed sealed;
    std::string text;
  };
  const Case cases[] = {
      {"class never on the timeline, key present",
       [](auto& s, auto&) {
         s.set_protection(kName, timeline({{1, kOld}}));
       },
       kName, good, "attribute 100 was never sealed under class 50"},
      {"unprotected attribute", [](auto&, auto&) {}, kPlain, good,
       "attribute 102 was never sealed under class 50"},
      {"named but not installed",
       [](auto& s, auto&) {
         // Class 77 is an earlier entry and no longer current, yet it passes the timeline check.
         // Opening accepts a class from the history, then fails because 77 is not installed.
         s.set_protection(kName, timeline({{1, EntityId(77)}, {5, kPii}}));
       },
       kName, unknown_class, "protection class 77 is not installed"},
      {"entity scope",
       [](auto& s, auto&) {
         auto c = *s.class_(kPii);
         c.scope = ProtectionScope::Entity;
         s.insert_class(c);
       },
       kName, good, "protection class 50 uses :db.protect.scope/entity, which this build cannot seal"},
      {"no key", [](auto&, auto& k) { k = ClassKeys(); }, kName, good,
       "no key for protection class 50 at epoch 3"},
      {"no key for that epoch", [](auto&, auto&) {}, kName, old_epoch,
       "no key for protection class 50 at epoch 2"},
      {"tampered body", [](auto&, auto&) {}, kName, tampered,
       "sealed value for class 50 epoch 3 did not authenticate"},
      {"relabelled type", [](auto&, auto&) {}, kName, relabelled,
       "sealed value for class 50 epoch 3 did not authenticate"},
      {"other key id",
       [](auto& s, auto&) {
         auto c = *s.class_(kPii);
         // Keys are found by class and epoch, so the same key is still used. The changed key id
         // alters the additional data, and authentication fails.
         c.key_id = "pii2";
         s.insert_class(c);
       },
       kName, good, "sealed value for class 50 epoch 3 did not authenticate"},
  };
  for (const auto& c : cases) {
    tolvek_core::Schema schema = base_schema();
    ClassKeys keys = full_keys();
    c.edit(schema, keys);
    auto opened = protect::open_value(schema, keys, c.attr, c.sealed, interner_);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().display(), c.text) << c.name;
  }
}

TEST_F(SealValueTest, OpenedPlaintextOfTheWrongTypeIsAPlaintextError) {
  // A body sealed (with the right key and AAD) over a Long encoding but
  // labelled Str authenticates and then fails to decode as a Str.
  const std::vector<std::uint8_t> long_encoding = {0x20, 0x80, 0, 0, 0, 0, 0, 0, 1};
  // The label Str both enters the additional data and selects the decoder, so sealing with Str
  // here is what lets the value get as far as decoding.
  auto body = tolvek_crypt::seal_deterministic(
      *keys_.find(kPii, 3), protect::seal_aad("pii", 3, kName, ValueType::Str), long_encoding);
  const Sealed sealed{kPii, 3, ValueType::Str, tolvek_core::SharedBytes::copy_of(body.value())};
  auto opened = protect::open_value(schema_, keys_, kName, sealed, interner_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), ProtectError::Kind::Plaintext);
  EXPECT_TRUE(opened.error().display().starts_with("seal plaintext: ")) << opened.error().display();
}

}  // namespace
}  // namespace tolvek_db
