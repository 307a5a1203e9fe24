/*
 * Pins the bytes a value turns into before it is sealed, and the checks made when those bytes are
 * read back. Plain values use the sortable encoding, keywords are written as text so that a reader
 * with another interner can understand them, and a sealed value is refused. Decoding takes the
 * type declared in the seal header and reports bytes that hold a different one. The interner
 * serves both directions: encoding resolves an id through it, and decoding looks the text up in
 * it.
 */
#include "core/seal_plaintext.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/test_bytes.h"

namespace tolvek_core {
namespace {

using testing::hex;
using testing::to_hex;

TEST(SealPlaintextTest, KeywordIsWrittenAsItsText) {
  KeywordInterner in;
  // Another keyword is interned first, so person/name does not hold the interner's first id and a
  // mix-up of ids would show.
  in.intern(Keyword("db", "ident"));
  const uint64_t id = in.intern(Keyword("person", "name"));
  auto pt = encode_seal_plaintext(Value::Keyword(id), in);
  ASSERT_TRUE(pt.ok());
  // The tag 70 is the one strings use, followed by the ASCII text and the 00 00 terminator. This
  // is why the same bytes can be read as Str below.
  EXPECT_EQ(to_hex(*pt), "70 70 65 72 73 6F 6E 2F 6E 61 6D 65 00 00");

  // Read back as a keyword: the base id, since the interner knows it.
  auto kw = decode_seal_plaintext(*pt, ValueType::Keyword, in);
  ASSERT_TRUE(kw.ok());
  EXPECT_EQ(*kw, Value::Keyword(id));
  // Read back as text: the text itself.
  auto s = decode_seal_plaintext(*pt, ValueType::Str, in);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->as_str(), "person/name");
}

TEST(SealPlaintextTest, UnknownKeywordIsInternedLocally) {
  KeywordInterner writer;
  const uint64_t id = writer.intern(Keyword("person", "name"));
  const auto pt = *encode_seal_plaintext(Value::Keyword(id), writer);
  // The reader is empty and const, yet decoding must still yield an id it can resolve. That id
  // comes from the local range, which starts at LOCAL_BASE, and not from the base ids.
  const KeywordInterner reader;
  auto v = decode_seal_plaintext(pt, ValueType::Keyword, reader);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_keyword(), KeywordInterner::LOCAL_BASE);
  EXPECT_EQ(reader.resolve(v->as_keyword()), Keyword("person", "name"));
  // A keyword without a namespace is its name alone.
  const uint64_t bare = writer.intern(Keyword(std::nullopt, "bare"));
  EXPECT_EQ(to_hex(*encode_seal_plaintext(Value::Keyword(bare), writer)), "70 62 61 72 65 00 00");
}

TEST(SealPlaintextTest, OtherValuesUseTheSortableEncodingAndIgnoreTheFill) {
  const KeywordInterner in;
  // The string is given an explicit length of 3, because a view built from the bare literal would
  // end at the embedded zero. It encodes as 70 78 00 FF 79 00 00, so the inner zero cannot be
  // taken for the terminator.
  const Value values[] = {Value::Bool(true),          Value::Long(-7),
                          Value::Double(2.5),         Value::Instant(9),
                          Value::Uuid(12345),         Value::Str(std::string_view("x\0y", 3)),
                          Value::Bytes(hex("00 01")), Value::Ref(EntityId(3))};
  for (const Value& v : values) {
    auto pt = encode_seal_plaintext(v, in);
    ASSERT_TRUE(pt.ok());
    EXPECT_EQ(*pt, encode_value(v));
    pt->resize(pt->size() + 16, 0);  // zero fill added by padding
    // value_type() is empty for a sealed value, so the dereference relies on the list holding
    // none.
    auto back = decode_seal_plaintext(*pt, *v.value_type(), in);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, v);
  }
}

TEST(SealPlaintextTest, ErrorsCarryExactTexts) {
  KeywordInterner in;
  const Value sealed = Value::Sealed(Sealed{EntityId(1), 0, ValueType::Str, SharedBytes::copy_of(hex("01"))});
  EXPECT_EQ(encode_seal_plaintext(sealed, in).error().display(), "sealed values cannot nest");
  EXPECT_EQ(encode_seal_plaintext(Value::Keyword(42), in).error(),
            SealPlaintextError::UnresolvableKeyword(42));
  EXPECT_EQ(encode_seal_plaintext(Value::Keyword(42), in).error().display(), "unresolvable keyword id 42");

  // In the A0 rows the tag is followed by eight bytes of class id, four of epoch, the type code 06
  // for Str, and the body 01 with its terminator. The 60 rows hold a keyword as an id, which is
  // refused even under a declared Keyword because only the text form is accepted.
  const struct {
    std::string_view plaintext;
    ValueType declared;
    std::string_view error;
  } cases[] = {
      // A sealed value nests whatever the declared type.
      {"A0 00 00 00 00 00 00 00 01 00 00 00 00 06 01 00 00", ValueType::Str, "sealed values cannot nest"},
      {"A0 00 00 00 00 00 00 00 01 00 00 00 00 06 01 00 00", ValueType::Keyword, "sealed values cannot nest"},
      {"20 80 00 00 00 00 00 00 05", ValueType::Str,
       "seal plaintext holds a Long where the header declares Str"},
      {"20 80 00 00 00 00 00 00 05", ValueType::Keyword,
       "seal plaintext holds a Long where the header declares Keyword"},
      {"60 00 00 00 00 00 00 00 00", ValueType::Keyword,
       "seal plaintext holds a Keyword where the header declares Keyword"},
      {"60 00 00 00 00 00 00 00 00", ValueType::Long,
       "seal plaintext holds a Keyword where the header declares Long"},
      {"80 61 00 00", ValueType::Str, "seal plaintext holds a Bytes where the header declares Str"},
      {"", ValueType::Str, "malformed seal plaintext: truncated sortable value"},
      {"00 00 00", ValueType::Str, "malformed seal plaintext: unknown value tag 0x0"},
      {"70 C3 00 00", ValueType::Str, "malformed seal plaintext: invalid UTF-8 string"},
  };
  for (const auto& c : cases) {
    auto r = decode_seal_plaintext(hex(c.plaintext), c.declared, in);
    ASSERT_FALSE(r.ok()) << c.plaintext;
    EXPECT_EQ(r.error().display(), c.error) << c.plaintext;
  }
  const auto mismatch = decode_seal_plaintext(hex("20 80 00 00 00 00 00 00 05"), ValueType::Str, in).error();
  // The declared type comes first and the held type second; the two accessors below would expose a
  // swap that a symmetric check could miss.
  EXPECT_EQ(mismatch, SealPlaintextError::TypeMismatch(ValueType::Str, ValueType::Long));
  EXPECT_EQ(mismatch.held(), ValueType::Long);
  EXPECT_EQ(mismatch.declared(), ValueType::Str);
  // Nothing was interned by the failures.
  EXPECT_EQ(in.local_size(), 0u);
}

TEST(SealPlaintextTest, CodecIsReachableUnderItsModuleName) {
  KeywordInterner in;
  const Value v = Value::Str("a");
  EXPECT_EQ(to_hex(encoding::encode_value(v)), "70 61 00 00");
  std::vector<uint8_t> escaped;
  encoding::encode_escaped(hex("00"), escaped);
  EXPECT_EQ(to_hex(escaped), "00 FF 00 00");
  // The count covers the terminator too: one zero byte becomes 00 FF and then 00 00, four bytes in
  // total.
  EXPECT_EQ(encoding::decode_escaped(escaped)->consumed, 4u);
  EXPECT_EQ(encoding::decode_value(hex("70 61 00 00"))->value, v);
  auto pt = encoding::encode_seal_plaintext(v, in);
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(*encoding::decode_seal_plaintext(*pt, ValueType::Str, in), v);
}

}  // namespace
}  // namespace tolvek_core
