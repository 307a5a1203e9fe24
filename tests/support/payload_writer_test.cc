// The test-only payload writers against the byte examples of the payload
// format, so that a client decoding what the test servers send is checked
// against the format and not merely against these writers.
#include "tests/support/payload_writer.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/sealed.h"
#include "protocol/codec.h"
#include "tests/common/hex.h"

namespace tolvek_test {
namespace {

using tolvek_core::Attribute;
using tolvek_core::Cardinality;
using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Keyword;
using tolvek_core::KeywordInterner;
using tolvek_core::Unique;
using tolvek_core::Value;
using tolvek_core::ValueType;
using tolvek_edn::Edn;

// Builds the string from iterators, so zero bytes inside the expected output are kept. The spaces
// in the literals are just for reading.
std::string h(std::string_view hex) {
  auto b = unhex(hex);
  return std::string(b.begin(), b.end());
}

// Always sets a namespace. A bare keyword has to be made with std::nullopt or Edn::keyword
// instead.
Keyword kw(const char* ns, const char* name) { return Keyword(std::string(ns), std::string(name)); }

TEST(PayloadWriterTest, EdnByteExamples) {
  struct Case {
    const char* what;
    Edn value;
    const char* hex;
  };
  // Each row is encoded by its own writer, so text numbers restart at 1. In the first row a/b is
  // new and becomes 1, x becomes 2, and the last keyword is just 61 01.
  const Case cases[] = {
      {"vector sharing a keyword text",
       Edn::Vector({Edn::Keyword(kw("a", "b")), Edn::Str("x"), Edn::Keyword(kw("a", "b"))}),
       "A1 03 61 00 03 61 2F 62 71 00 01 78 61 01"},
      {"string and keyword share one text", Edn::Vector({Edn::Str("a/b"), Edn::Keyword(kw("a", "b"))}),
       "A1 02 71 00 03 61 2F 62 61 01"},
      {"nil", Edn::Nil(), "00"},
      {"true", Edn::Bool(true), "10 01"},
      {"long 300", Edn::Long(300), "20 D8 04"},
      {"long -1", Edn::Long(-1), "20 01"},
      {"long -2", Edn::Long(-2), "20 03"},
      {"double 1.0", Edn::Double(1.0), "30 BF F0 00 00 00 00 00 00"},
      {"double -1.0", Edn::Double(-1.0), "30 40 0F FF FF FF FF FF FF"},
      {"map in written order",
       Edn::Map({{Edn::keyword("b"), Edn::Long(1)}, {Edn::keyword("a"), Edn::Long(2)}}),
       "A2 02 61 00 01 62 20 02 61 00 01 61 20 04"},
      {"tagged inst", Edn::Tagged("inst", Edn::Long(0)), "A4 00 04 69 6E 73 74 20 00"},
      {"symbol", Edn::Symbol("?e"), "A5 00 02 3F 65"},
      {"list and set", Edn::List({Edn::Set({})}), "A0 01 A3 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(edn_payload(c.value), h(c.hex)) << c.what;
}

TEST(PayloadWriterTest, VarintEdges) {
  PayloadWriter w;
  w.u64(std::numeric_limits<uint64_t>::max());
  // 64 bits split into groups of seven make nine full groups and one leftover bit, hence nine FF
  // bytes and a final 01.
  EXPECT_EQ(w.bytes(), h("FF FF FF FF FF FF FF FF FF 01"));
  PayloadWriter small;
  // 127 is the largest value that fits one byte; 128 needs a second, with an empty low group and
  // the continue bit giving 80.
  small.u64(127);
  small.u64(128);
  EXPECT_EQ(small.bytes(), h("7F 80 01"));
}

TEST(PayloadWriterTest, DatomsPayload) {
  KeywordInterner interner;
  const uint64_t color = interner.intern(kw("color", "red"));
  const EntityId tx = EntityId::tx_entity(1);
  // The order of rows matters. The keyword in the second datom introduces the text color/red as
  // number 1, and the string in the third then refers to it as 71 01. Swapping the two would move
  // the spelled-out text.
  const std::vector<Datom> datoms = {
      {EntityId(1), EntityId(2), Value::Long(300), tx, true},
      {EntityId(1), EntityId(3), Value::Keyword(color), tx, false},
      {EntityId(1), EntityId(4), Value::Str("color/red"), tx, true},
      {EntityId(1), EntityId(5), Value::Instant(-1), tx, true},
      {EntityId(1), EntityId(6), Value::Uuid(1), tx, true},
      {EntityId(1), EntityId(7), Value::Ref(EntityId(300)), tx, true},
      {EntityId(1), EntityId(8), Value::Bytes(std::vector<uint8_t>{0x0A, 0xFF}), tx, true},
      {EntityId(1), EntityId(9),
       Value::Sealed(
           tolvek_core::Sealed{EntityId(17), 2, ValueType::Str, tolvek_core::SharedBytes::copy_of("ab")}),
       tx, true},
  };
  // The transaction entity of t = 1 is 2^42 + 1: seven varint bytes.
  const std::string txv = "81 80 80 80 80 80 01";
  // Each datom reads entity, attribute, transaction, added flag, then tag and value. The instant
  // -1 is zigzagged to 01, while the ref 300 is a plain varint, AC 02. In the last one 11 is class
  // 17 in eight bytes, followed by epoch 2 in four, the type byte 06 for Str, the length 02 and
  // the two body bytes.
  const std::string expected =
      "08"
      " 01 02 " +
      txv +
      " 01 20 D8 04"
      " 01 03 " +
      txv +
      " 00 61 00 09 63 6F 6C 6F 72 2F 72 65 64"
      " 01 04 " +
      txv +
      " 01 71 01"
      " 01 05 " +
      txv +
      " 01 40 01"
      " 01 06 " +
      txv +
      " 01 50 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
      " 01 07 " +
      txv +
      " 01 90 AC 02"
      " 01 08 " +
      txv +
      " 01 81 02 0A FF"
      " 01 09 " +
      txv + " 01 A6 00 00 00 00 00 00 00 11 00 00 00 02 06 02 61 62";
  EXPECT_EQ(datoms_payload(datoms, interner), h(expected));
  // An empty list is still a payload: a single count of zero.
  EXPECT_EQ(datoms_payload({}, interner), h("00"));
}

TEST(PayloadWriterTest, NamingPayloadRepeatsShareTheirText) {
  // The repeated x/a becomes 61 01 but still takes its own place in the list. A repeat uses up no
  // new number.
  const std::vector<Keyword> list = {kw("x", "a"), kw("x", "b"), kw("x", "a"), kw("x", "c")};
  EXPECT_EQ(naming_payload(list), h("04 61 00 03 78 2F 61 61 00 03 78 2F 62 61 01 61 00 03 78 2F 63"));

  KeywordInterner interner;
  interner.intern(kw("x", "b"));
  // Without a namespace the text is just "a", so the slash is missing from the expected bytes as
  // well. It was interned second and so is listed second.
  interner.intern(Keyword(std::nullopt, "a"));
  EXPECT_EQ(naming_payload(interner), h("02 61 00 03 78 2F 62 61 00 01 61"));
}

TEST(PayloadWriterTest, EmptySchemaInEveryLayout) {
  const tolvek_core::Schema schema;
  const tolvek_db::Idents idents;
  // With nothing to list, only the frame is left. Legacy has two zero counts, for attributes and
  // idents. Formats 0 and 1 put the marker and format number in front, and format 2 adds two more
  // counts, for classes and protections.
  EXPECT_EQ(schema_payload(schema, idents, SchemaLayout::Legacy), h("00 00"));
  EXPECT_EQ(schema_payload(schema, idents, SchemaLayout::Format0),
            h("FF FF FF FF FF FF FF FF FF 01 00 00 00"));
  EXPECT_EQ(schema_payload(schema, idents, SchemaLayout::Format1),
            h("FF FF FF FF FF FF FF FF FF 01 01 00 00"));
  EXPECT_EQ(schema_payload(schema, idents, SchemaLayout::Format2),
            h("FF FF FF FF FF FF FF FF FF 01 02 00 00 00 00"));
}

TEST(PayloadWriterTest, SchemaWithAttributesIdentsAndProtection) {
  tolvek_core::Schema schema;
  // Encodes as 64 06 00 01 02: id 100, type Str, the default cardinality, then 01 for Identity,
  // which is one above its enumerator, and flag 2 for indexed.
  Attribute name;
  name.id = EntityId(100);
  name.value_type = ValueType::Str;
  name.unique = Unique::Identity;
  name.indexed = true;
  schema.insert(name);
  // Encodes as 65 08 01 02 05. The last byte combines 1 for component with 4 for no history;
  // indexed is left unset, so 2 is missing.
  Attribute tags;
  tags.id = EntityId(101);
  tags.value_type = ValueType::Ref;
  tags.cardinality = Cardinality::Many;
  tags.unique = Unique::Value;
  tags.is_component = true;
  tags.no_history = true;
  schema.insert(tags);
  // Most fields differ from zero so that two swapped bytes would show up. After id 7 and the new
  // text k1 come algorithm 00, scope 01, padding 300 as AC 02, the two policies 02 and 01, and
  // epoch 3.
  tolvek_core::ProtectionClass cls;
  cls.id = EntityId(7);
  cls.key_id = "k1";
  cls.scope = tolvek_core::ProtectionScope::Entity;
  cls.padding = 300;
  cls.on_missing_key = tolvek_core::MissingKeyPolicy::Error;
  cls.legacy_plaintext = tolvek_core::LegacyPlaintextPolicy::PassThrough;
  cls.current_epoch = 3;
  schema.insert_class(cls);
  // Covers both kinds of entry: at t = 5 the attribute gets class 7, and at t = 9 it has none,
  // which gives 05 07 09 00.
  schema.set_protection(EntityId(100),
                        tolvek_core::ProtectionTimeline{{{5, EntityId(7)}, {9, std::nullopt}}});
  tolvek_db::Idents idents;
  idents.insert(kw("person", "name"), EntityId(100));
  idents.insert(kw("person", "tags"), EntityId(101));

  // The schema holds a class and a timeline, yet the legacy bytes end after the idents, because
  // only format 2 has a place for them.
  EXPECT_EQ(schema_payload(schema, idents, SchemaLayout::Legacy),
            h("02"
              " 64 06 00 01 02"
              " 65 08 01 02 05"
              " 02"
              " 61 00 0B 70 65 72 73 6F 6E 2F 6E 61 6D 65 64"
              " 61 00 0B 70 65 72 73 6F 6E 2F 74 61 67 73 65"));
  // Between the format number and the class count the bytes equal the legacy ones. k1 is the third
  // text of the payload and is new, so it is spelled out.
  EXPECT_EQ(schema_payload(schema, idents, SchemaLayout::Format2),
            h("FF FF FF FF FF FF FF FF FF 01 02"
              " 02"
              " 64 06 00 01 02"
              " 65 08 01 02 05"
              " 02"
              " 61 00 0B 70 65 72 73 6F 6E 2F 6E 61 6D 65 64"
              " 61 00 0B 70 65 72 73 6F 6E 2F 74 61 67 73 65"
              " 01"
              " 07 71 00 02 6B 31 00 01 AC 02 02 01 03"
              " 01"
              " 64 02 05 07 09 00"));
}

TEST(PayloadWriterTest, MetadataFramesBothPayloads) {
  // Splits into length 2, the bytes 00 00, length 1, and the byte 00.
  EXPECT_EQ(metadata_payload(h("00 00"), h("00")), h("00 00 00 02 00 00 00 00 00 01 00"));
}

// The system's decoders read what the writers wrote: a cross-check on top of
// the byte examples, over payloads too large to spell out.
TEST(PayloadWriterTest, SystemDecodersReadTheWriters) {
  using tolvek_protocol::payload_bytes;
  tolvek_core::Schema schema;
  Attribute a;
  a.id = EntityId(1000);
  a.value_type = ValueType::Keyword;
  a.cardinality = Cardinality::Many;
  a.indexed = true;
  schema.insert(a);
  tolvek_core::ProtectionClass cls;
  cls.id = EntityId(7);
  // Idents are written before classes, so the class refers back to text 1 and its key id goes out
  // as 71 01. A decoder that kept separate tables for keywords and strings would fail here.
  cls.key_id = "person/name";  // shares its text with the ident below
  cls.current_epoch = 1;
  schema.insert_class(cls);
  schema.set_protection(EntityId(1000), tolvek_core::ProtectionTimeline{{{3, EntityId(7)}}});
  tolvek_db::Idents idents;
  idents.insert(kw("person", "name"), EntityId(1000));

  // The same schema goes through each layout, but the class survives only in format 2, so the
  // expected class count depends on the layout while idents and the attribute must match in all of
  // them.
  for (auto layout : {SchemaLayout::Legacy, SchemaLayout::Format1, SchemaLayout::Format2}) {
    auto decoded = tolvek_protocol::decode_schema(payload_bytes(schema_payload(schema, idents, layout)));
    ASSERT_TRUE(decoded.ok()) << decoded.error().display();
    EXPECT_EQ(decoded->idents, idents);
    EXPECT_EQ(*decoded->schema.get(EntityId(1000)), a);
    EXPECT_EQ(decoded->schema.classes().size(), layout == SchemaLayout::Format2 ? 1u : 0u);
  }
  // Uses the default layout, format 2. It alone carries classes and timelines, so only here can
  // the whole schema be compared.
  auto full = tolvek_protocol::decode_schema(payload_bytes(schema_payload(schema, idents)));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->schema, schema);

  KeywordInterner interner;
  // Takes id 0 so that x/one gets id 1. A reader that sees only x/one may number it differently.
  interner.intern(kw("x", "zero"));
  const uint64_t one = interner.intern(kw("x", "one"));
  // The -0.0 has its sign bit set and therefore goes through the inverting branch, giving 7F
  // followed by seven FF bytes, just below the encoding of 0.0.
  const std::vector<Datom> datoms = {
      {EntityId(5), EntityId(1000), Value::Keyword(one), EntityId::tx_entity(9), true},
      {EntityId(5), EntityId(6), Value::Double(-0.0), EntityId::tx_entity(9), false},
  };
  KeywordInterner reader;
  auto back = tolvek_protocol::decode_datoms(payload_bytes(datoms_payload(datoms, interner)), reader);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  // Compared by name because the id belongs to the reader's own interner, not to the one that
  // wrote it.
  EXPECT_EQ(reader.resolve((*back)[0].v.as_keyword()), kw("x", "one"));
  // This datom holds no keyword, so it can be compared directly.
  EXPECT_EQ((*back)[1], datoms[1]);

  auto meta = tolvek_protocol::decode_metadata(
      payload_bytes(metadata_payload(schema_payload(schema, idents), naming_payload(interner))));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->schema, schema);
  // Here the id itself must match: the naming list holds every keyword in id order, x/zero first,
  // so interning it in sequence gives x/one the id 1 again.
  EXPECT_EQ(meta->interner.get(kw("x", "one")), one);
}

}  // namespace
}  // namespace tolvek_test
