// Schema and metadata payloads, built by hand with the test payload builder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/codec_test_util.h"
#include "protocol/payload_builder.h"

namespace tolvek_protocol {
namespace {

using testing::error_text;
using testing::PayloadBuilder;
using testing::unhex;
using tolvek_core::Attribute;
using tolvek_core::Cardinality;
using tolvek_core::EntityId;
using tolvek_core::Keyword;
using tolvek_core::ProtectionChange;
using tolvek_core::ProtectionClass;
using tolvek_core::ProtectionTimeline;
using tolvek_core::Unique;
using tolvek_core::ValueType;
using Bytes = std::vector<uint8_t>;

// Builds a keyword that has a namespace. A keyword without one, like "e" below, is constructed
// directly with std::nullopt.
Keyword kw(const char* ns, const char* name) { return Keyword(std::string(ns), name); }

// Four payloads that declare nothing. FF nine times and then 01 is the ten-byte varint of 2^64-1
// (9 * 7 bits plus 1), and it marks a payload whose next varint is the format number. Without that
// marker the first varint is already the attribute count. Formats 0 and 1 carry an attribute count
// and an ident count; format 2 adds a class count and a timeline count, hence its two extra zeros.
TEST(DecodeSchemaTest, EmptyLegacyAndVersioned) {
  for (const char* hex :
       {"00 00", "FF FF FF FF FF FF FF FF FF 01 00 00 00", "FF FF FF FF FF FF FF FF FF 01 01 00 00",
        "FF FF FF FF FF FF FF FF FF 01 02 00 00 00 00"}) {
    auto got = decode_schema(unhex(hex));
    ASSERT_TRUE(got.ok()) << hex << ": " << error_text(got);
    EXPECT_EQ(got->schema, tolvek_core::Schema()) << hex;
    EXPECT_EQ(got->idents, tolvek_db::Idents()) << hex;
  }
}

TEST(DecodeSchemaTest, AttributesAndIdents) {
  // -1 stands for the legacy payload without marker or format number. The body is the same for the
  // three layouts, so they must decode to the same schema.
  for (int format : {-1, 0, 1}) {
    PayloadBuilder b;
    if (format >= 0) b.versioned(static_cast<uint64_t>(format));
    b.varint(5);
    // The arguments after the entity are the codes for value type, cardinality and unique, then
    // the flags byte. Codes are read back below as, for example, type 8 Ref, cardinality 1 Many,
    // unique 1 Identity and 2 Value, with unique 0 giving nullopt.
    b.attribute(100, 6, 0, 0, 0x00);
    b.attribute(101, 8, 1, 1, 0x07);  // all three flags
    b.attribute(102, 2, 0, 2, 0xF8);  // bits 3 to 7 ignored
    b.attribute(103, 0, 0, 0, 0x02);
    b.attribute(100, 1, 1, 0, 0x04);  // replaces the first 100
    b.varint(3).ident("person/name", 100).ident("person/friend", 101).ident("e", 1000);

    auto got = decode_schema(b.bytes());
    ASSERT_TRUE(got.ok()) << error_text(got);
    const auto& attrs = got->schema.attrs();
    // Five attributes were written but 100 occurs twice. The later one replaces the earlier as a
    // whole, so 100 ends up as Long and Many with only the third flag, and nothing of the first
    // type code 6 remains.
    ASSERT_EQ(attrs.size(), 4u);
    // The three trailing booleans follow flag bits 0, 1 and 2: 0x04 sets only the last, 0x02 only
    // the middle one, 0x07 all three. 0xF8 sets none of them, as entity 102 shows.
    Attribute a100{EntityId(100), ValueType::Long, Cardinality::Many, std::nullopt, false, false, true};
    Attribute a101{EntityId(101), ValueType::Ref, Cardinality::Many, Unique::Identity, true, true, true};
    Attribute a102{EntityId(102), ValueType::Double, Cardinality::One, Unique::Value, false, false, false};
    Attribute a103{EntityId(103), ValueType::Bool, Cardinality::One, std::nullopt, false, true, false};
    EXPECT_EQ(*got->schema.get(EntityId(100)), a100);
    EXPECT_EQ(*got->schema.get(EntityId(101)), a101);
    EXPECT_EQ(*got->schema.get(EntityId(102)), a102);
    EXPECT_EQ(*got->schema.get(EntityId(103)), a103);
    EXPECT_EQ(got->idents.entid(kw("person", "name")), EntityId(100));
    EXPECT_EQ(got->idents.entid(kw("person", "friend")), EntityId(101));
    // An ident text without a slash yields a keyword with no namespace, not one with an empty
    // namespace.
    EXPECT_EQ(got->idents.entid(Keyword(std::nullopt, "e")), EntityId(1000));
    // These layouts end after the idents, so the protection data must stay empty.
    EXPECT_TRUE(got->schema.classes().empty());
    EXPECT_TRUE(got->schema.protections().empty());
    EXPECT_TRUE(got->schema.docs().empty());
    EXPECT_TRUE(got->schema.retired().empty());
  }
}

TEST(DecodeSchemaTest, ProtectionSection) {
  PayloadBuilder b;
  b.versioned(2).varint(1).attribute(100, 6, 0, 0, 0).varint(1).ident("p/ssn", 100);
  b.varint(3);
  // After the id and key text come algorithm, scope, padding, missing-key policy, legacy-plaintext
  // policy and epoch. UINT32_MAX, used below for an epoch and a padding, is the largest value
  // accepted; 2^32 is rejected in the error cases.
  b.protection_class(7, "kek-a", 0, 0, 0, 0, 0, 0);
  b.protection_class(8, "kek-a", 0, 1, 64, 2, 1, UINT32_MAX);  // key text by number
  b.protection_class(9, "", 0, 0, UINT32_MAX, 1, 0, 3);
  b.varint(4);
  // Entity 100 with three entries, each a pair of a position and a class id: (5, 7), (9, 0), (12,
  // 8). Class id 0 means no protection from there on and decodes to nullopt.
  b.varint(100).varint(3).varint(5).varint(7).varint(9).varint(0).varint(12).varint(8);
  b.varint(101).varint(1).varint(4).varint(7);
  b.varint(101).varint(0);  // removes 101's timeline again
  b.varint(102).varint(0);  // never had one

  auto got = decode_schema(b.bytes());
  ASSERT_TRUE(got.ok()) << error_text(got);
  const auto& classes = got->schema.classes();
  ASSERT_EQ(classes.size(), 3u);
  // Only the id and key are set here, so this also pins that zero codes on the wire decode to the
  // default members of ProtectionClass.
  ProtectionClass c7;
  c7.id = EntityId(7);
  c7.key_id = "kek-a";
  EXPECT_EQ(classes.at(EntityId(7)), c7);
  ProtectionClass c8 = c7;
  c8.id = EntityId(8);
  c8.scope = tolvek_core::ProtectionScope::Entity;
  c8.padding = 64;
  c8.on_missing_key = tolvek_core::MissingKeyPolicy::Error;
  c8.legacy_plaintext = tolvek_core::LegacyPlaintextPolicy::PassThrough;
  c8.current_epoch = UINT32_MAX;
  EXPECT_EQ(classes.at(EntityId(8)), c8);
  ProtectionClass c9;
  c9.id = EntityId(9);
  c9.padding = UINT32_MAX;
  c9.on_missing_key = tolvek_core::MissingKeyPolicy::Hide;
  c9.current_epoch = 3;
  EXPECT_EQ(classes.at(EntityId(9)), c9);

  const auto& timelines = got->schema.protections();
  // Four timelines were written, but a count of zero erases an earlier timeline (101) and stores
  // nothing for an entity that had none (102). Only entity 100 is left.
  ASSERT_EQ(timelines.size(), 1u);
  const ProtectionTimeline expected{{ProtectionChange{5, EntityId(7)}, ProtectionChange{9, std::nullopt},
                                     ProtectionChange{12, EntityId(8)}}};
  EXPECT_EQ(timelines.at(EntityId(100)), expected);
  // The last entry decides: class 8 at 12 protects the attribute again after the gap that began at
  // 9.
  EXPECT_TRUE(got->schema.is_protected(EntityId(100)));
  EXPECT_EQ(got->idents.entid(kw("p", "ssn")), EntityId(100));
}

// A final entry with class id 0 leaves the attribute unprotected, yet both entries stay in the
// timeline. The payload declares neither class 7 nor attribute 100, so this also pins that the
// decoder accepts a timeline that refers to undeclared ids.
TEST(DecodeSchemaTest, UnprotectedFromTheLastEntry) {
  PayloadBuilder b;
  b.versioned(2).varint(0).varint(0).varint(0).varint(1).varint(100).varint(2);
  b.varint(5).varint(7).varint(9).varint(0);
  auto got = decode_schema(b.bytes());
  ASSERT_TRUE(got.ok()) << error_text(got);
  EXPECT_FALSE(got->schema.is_protected(EntityId(100)));
  EXPECT_EQ(got->schema.protection(EntityId(100)).entries.size(), 2u);
}

TEST(DecodeSchemaTest, Errors) {
  struct Case {
    std::string name;
    Bytes payload;
    std::string error;
  };
  // A legacy payload with one attribute and no idents. It is complete apart from the given codes,
  // so a bad code is the only possible cause of the error.
  auto attr = [](uint8_t type, uint8_t card, uint8_t unique) {
    return PayloadBuilder().varint(1).attribute(100, type, card, unique, 0).varint(0).bytes();
  };
  // Writes a format 2 payload up to the empty attribute and ident lists. The section callback must
  // add the class count and whatever follows it.
  auto v2 = [](auto&& section) {
    PayloadBuilder b;
    b.versioned(2).varint(0).varint(0);
    section(b);
    return b.bytes();
  };
  // One class and an empty timeline list around the given fields, so that a single out-of-range
  // field is what fails.
  auto cls = [&](uint8_t algorithm, uint8_t scope, uint64_t padding, uint8_t missing, uint8_t legacy,
                 uint64_t epoch) {
    return v2([&](PayloadBuilder& b) {
      b.varint(1).protection_class(7, "k", algorithm, scope, padding, missing, legacy, epoch).varint(0);
    });
  };
  // Where a payload breaks several rules, the first one met in reading order must be reported. In
  // 01 64 09 the count is 1, the entity 100 and the type code 9, and the error names the value
  // type although the payload also ends there. An unsupported format is likewise reported before
  // its body is looked at. A known tag in the wrong place names the field, while an unknown tag is
  // reported by its number.
  const Case cases[] = {
      {"empty", {}, "truncated wire payload"},
      {"format 3", PayloadBuilder().versioned(3).varint(0).varint(0).bytes(),
       "schema format 3 is newer than this build understands; upgrade Tolvek to read this database"},
      {"format 2^64-1", PayloadBuilder().versioned(UINT64_MAX).bytes(),
       "schema format 18446744073709551615 is newer than this build understands; upgrade Tolvek to read this "
       "database"},
      {"format 2 ends after idents", PayloadBuilder().versioned(2).varint(0).varint(0).bytes(),
       "truncated wire payload"},
      {"format 1 with protection",
       PayloadBuilder().versioned(1).varint(0).varint(0).varint(0).varint(0).bytes(),
       "trailing bytes after wire payload"},
      {"legacy with protection", unhex("00 00 00 00"), "trailing bytes after wire payload"},
      {"value type 9", attr(9, 0, 0), "invalid wire field: value type"},
      {"cardinality 2", attr(0, 2, 0), "invalid wire field: cardinality"},
      {"unique 3", attr(0, 0, 3), "invalid wire field: unique"},
      // Each byte is checked as it is read: the first bad one is reported.
      {"value type before cardinality", attr(9, 2, 3), "invalid wire field: value type"},
      {"cardinality before unique", attr(0, 2, 3), "invalid wire field: cardinality"},
      {"value type checked before the rest is read", unhex("01 64 09"), "invalid wire field: value type"},
      {"no flags byte", unhex("01 64 00 00 00"), "truncated wire payload"},
      {"no ident count", unhex("01 64 00 00 00 00"), "truncated wire payload"},
      {"ident as string", PayloadBuilder().varint(0).varint(1).str("p/ssn").varint(100).bytes(),
       "invalid wire field: ident keyword"},
      {"ident as vector", PayloadBuilder().varint(0).varint(1).vector(1).keyword("p/ssn").varint(100).bytes(),
       "invalid wire field: ident keyword"},
      {"ident without entity", PayloadBuilder().varint(0).varint(1).keyword("p/ssn").bytes(),
       "truncated wire payload"},
      {"ident value tag", PayloadBuilder().varint(0).varint(1).v_ref(3).varint(100).bytes(),
       "unknown wire tag 0x90"},
      {"class key as keyword",
       v2([](PayloadBuilder& b) { b.varint(1).varint(7).keyword("k").hex("00 00 00 00 00 00").varint(0); }),
       "invalid wire field: protection class key"},
      {"algorithm 1", cls(1, 0, 0, 0, 0, 0), "invalid wire field: protection algorithm"},
      {"scope 2", cls(0, 2, 0, 0, 0, 0), "invalid wire field: protection scope"},
      {"on-missing-key 3", cls(0, 0, 0, 3, 0, 0), "invalid wire field: on-missing-key policy"},
      {"legacy-plaintext 2", cls(0, 0, 0, 0, 2, 0), "invalid wire field: legacy-plaintext policy"},
      {"padding 2^32", cls(0, 0, uint64_t{1} << 32, 0, 0, 0), "wire length out of range"},
      {"epoch 2^32", cls(0, 0, 0, 0, 0, uint64_t{1} << 32), "wire length out of range"},
      {"class without timelines",
       v2([](PayloadBuilder& b) { b.varint(1).protection_class(7, "k", 0, 0, 0, 0, 0, 0); }),
       "truncated wire payload"},
      {"timeline short",
       v2([](PayloadBuilder& b) { b.varint(0).varint(1).varint(100).varint(2).varint(5).varint(7); }),
       "truncated wire payload"},
      {"timeline entry without class",
       v2([](PayloadBuilder& b) { b.varint(0).varint(1).varint(100).varint(1).varint(5); }),
       "truncated wire payload"},
      {"trailing after protection", v2([](PayloadBuilder& b) { b.varint(0).varint(0).byte(0); }),
       "trailing bytes after wire payload"},
  };
  // A payload that decodes by mistake gives "ok", which matches no expected text, so unwanted
  // success fails here too.
  for (const auto& c : cases) EXPECT_EQ(error_text(decode_schema(c.payload)), c.error) << c.name;
}

// A legacy schema whose attribute 100 has type code 5, Keyword, and is named x/a.
Bytes small_schema() {
  return PayloadBuilder().varint(1).attribute(100, 5, 0, 0, 0).varint(1).ident("x/a", 100).bytes();
}
// x/b is listed before x/a on purpose: ids must follow the order in the payload, not the sorted
// order.
Bytes small_naming() { return PayloadBuilder().varint(2).keyword("x/b").keyword("x/a").bytes(); }

TEST(DecodeMetadataTest, SchemaAndNamingEachWithTheirOwnInternTable) {
  // Both inner payloads introduce "x/a" as their own text number 1; the
  // naming payload's second keyword refers to it by number.
  const Bytes schema = small_schema();
  // 61 is the keyword tag and 01 refers back to text number 1, so both entries are the same
  // keyword.
  const Bytes naming = PayloadBuilder().varint(2).keyword("x/a").hex("61 01").bytes();
  auto got = decode_metadata(PayloadBuilder::metadata(schema, naming));
  ASSERT_TRUE(got.ok()) << error_text(got);
  EXPECT_EQ(got->schema.get(EntityId(100))->value_type, ValueType::Keyword);
  EXPECT_EQ(got->idents.entid(kw("x", "a")), EntityId(100));
  // The repeated keyword keeps id 0 and takes no second one, so the base size is 1 although two
  // entries were declared.
  EXPECT_EQ(got->interner.get(kw("x", "a")), 0u);
  EXPECT_EQ(got->interner.base_size(), 1u);

  auto other = decode_metadata(PayloadBuilder::metadata(small_schema(), small_naming()));
  ASSERT_TRUE(other.ok()) << error_text(other);
  EXPECT_EQ(other->interner.get(kw("x", "b")), 0u);
  EXPECT_EQ(other->interner.get(kw("x", "a")), 1u);
}

TEST(DecodeMetadataTest, Errors) {
  struct Case {
    std::string name;
    Bytes payload;
    std::string error;
  };
  // Takes the payload by value, so the shared good payload is not changed by the cases that extend
  // it.
  auto with_tail = [](Bytes b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  };
  const Bytes good = PayloadBuilder::metadata(small_schema(), small_naming());
  const Bytes bad_schema = PayloadBuilder().varint(1).attribute(100, 9, 0, 0, 0).varint(0).bytes();
  const Bytes bad_naming = PayloadBuilder().varint(1).str("x").bytes();
  // The frame is a four-byte big-endian length and the schema, then the same for the naming. For
  // example 00 00 00 03 00 00 promises three schema bytes and has two. With both parts invalid the
  // schema error is reported, so the schema is decoded first. Two empty parts are a valid frame;
  // the truncation then comes from decoding an empty schema. The inner trailing byte is covered by
  // the schema length, so the schema decoder is what rejects it.
  const Case cases[] = {
      {"empty", {}, "truncated wire payload"},
      {"3 bytes", unhex("00 00 00"), "truncated wire payload"},
      {"schema length past end", unhex("00 00 00 03 00 00"), "truncated wire payload"},
      {"schema length 2^32-1", unhex("FF FF FF FF 00 00"), "truncated wire payload"},
      {"no naming length", unhex("00 00 00 02 00 00"), "truncated wire payload"},
      {"short naming length", unhex("00 00 00 02 00 00 00 00 00"), "truncated wire payload"},
      {"naming length past end", unhex("00 00 00 02 00 00 00 00 00 02 00"), "truncated wire payload"},
      {"trailing byte", with_tail(good, {0}), "trailing bytes after wire payload"},
      // Framing first: the invalid schema part is never decoded.
      {"trailing byte, invalid schema", with_tail(PayloadBuilder::metadata(bad_schema, small_naming()), {0}),
       "trailing bytes after wire payload"},
      {"invalid schema", PayloadBuilder::metadata(bad_schema, bad_naming), "invalid wire field: value type"},
      {"invalid naming", PayloadBuilder::metadata(small_schema(), bad_naming),
       "invalid wire field: interner keyword"},
      {"empty inner payloads", PayloadBuilder::metadata({}, {}), "truncated wire payload"},
      {"inner trailing bytes", PayloadBuilder::metadata(with_tail(small_schema(), {0}), small_naming()),
       "trailing bytes after wire payload"},
      // The naming payload may not use the schema payload's texts.
      {"naming refers to schema text", PayloadBuilder::metadata(small_schema(), unhex("01 61 01")),
       "invalid intern reference 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(decode_metadata(c.payload)), c.error) << c.name;
}

}  // namespace
}  // namespace tolvek_protocol
