/*
 * Pins down the errors that the payload decoders report: their texts, numeric kinds and equality.
 * Factory functions build each error from a kind and, for some kinds, a number or field name, and
 * both text forms are derived from those. The other codec tests compare against the same display
 * texts, so a changed wording here affects their expectations too. The tests share no state and
 * can run in any order.
 */
#include "protocol/codec_error.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvek_protocol {
namespace {

// The two forms write a tag differently: display uses lower-case hex without padding, debug uses
// decimal, so tag 0xa6 gives "0xa6" and "UnknownTag(166)". Debug also puts a field name in quotes.
TEST(CodecErrorTest, DisplayAndDebugTexts) {
  struct Case {
    CodecError error;
    CodecError::Kind kind;
    std::string display;
    std::string debug;
  };
  using K = CodecError::Kind;
  // Has a row for each of the nine kinds. Zero and 2^64 - 1 check that payloads at the ends of
  // their range print in full, without a sign.
  const Case cases[] = {
      {CodecError::truncated(), K::Truncated, "truncated wire payload", "Truncated"},
      {CodecError::unknown_tag(0x7), K::UnknownTag, "unknown wire tag 0x7", "UnknownTag(7)"},
      {CodecError::unknown_tag(0x0), K::UnknownTag, "unknown wire tag 0x0", "UnknownTag(0)"},
      {CodecError::unknown_tag(0xa6), K::UnknownTag, "unknown wire tag 0xa6", "UnknownTag(166)"},
      {CodecError::invalid_intern(2), K::InvalidIntern, "invalid intern reference 2", "InvalidIntern(2)"},
      {CodecError::invalid_intern(18446744073709551615ull), K::InvalidIntern,
       "invalid intern reference 18446744073709551615", "InvalidIntern(18446744073709551615)"},
      {CodecError::invalid_utf8(), K::InvalidUtf8, "invalid UTF-8 string", "InvalidUtf8"},
      {CodecError::unknown_keyword_id(42), K::UnknownKeywordId, "keyword id 42 is not interned",
       "UnknownKeywordId(42)"},
      {CodecError::length_out_of_range(), K::LengthOutOfRange, "wire length out of range",
       "LengthOutOfRange"},
      {CodecError::trailing_bytes(), K::TrailingBytes, "trailing bytes after wire payload", "TrailingBytes"},
      {CodecError::invalid_field(codec_field::kValueType), K::InvalidField, "invalid wire field: value type",
       R"(InvalidField("value type"))"},
      {CodecError::schema_too_new(3), K::SchemaTooNew,
       "schema format 3 is newer than this build understands; upgrade Tolvek to read this database",
       "SchemaTooNew(3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Fixes the first, a middle and the last number, so a kind inserted or removed before SchemaTooNew
// shifts at least one of them.
TEST(CodecErrorTest, KindOrderIsTheVocabularyOrder) {
  using K = CodecError::Kind;
  EXPECT_EQ(static_cast<int>(K::Truncated), 0);
  EXPECT_EQ(static_cast<int>(K::UnknownKeywordId), 4);
  EXPECT_EQ(static_cast<int>(K::SchemaTooNew), 8);
}

TEST(CodecErrorTest, InvalidFieldNames) {
  // Paired by index with the expected texts below, so both lists need the same order and length;
  // the loop takes its bound from this one.
  const std::string_view names[] = {
      codec_field::kValueType,
      codec_field::kInternerKeyword,
      codec_field::kIdentKeyword,
      codec_field::kCardinality,
      codec_field::kUnique,
      codec_field::kProtectionClassKey,
      codec_field::kProtectionAlgorithm,
      codec_field::kProtectionScope,
      codec_field::kOnMissingKeyPolicy,
      codec_field::kLegacyPlaintextPolicy,
  };
  const std::string expected[] = {
      "invalid wire field: value type",
      "invalid wire field: interner keyword",
      "invalid wire field: ident keyword",
      "invalid wire field: cardinality",
      "invalid wire field: unique",
      "invalid wire field: protection class key",
      "invalid wire field: protection algorithm",
      "invalid wire field: protection scope",
      "invalid wire field: on-missing-key policy",
      "invalid wire field: legacy-plaintext policy",
  };
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(CodecError::invalid_field(names[i]).display(), expected[i]);
  }
}

TEST(CodecErrorTest, EqualityComparesKindAndPayload) {
  EXPECT_EQ(CodecError::invalid_intern(2), CodecError::invalid_intern(2));
  EXPECT_NE(CodecError::invalid_intern(2), CodecError::invalid_intern(3));
  // Both carry the number 2, so only the kind can tell them apart.
  EXPECT_NE(CodecError::unknown_tag(2), CodecError::invalid_intern(2));
  // Here the kind is the same and the field name alone makes the difference.
  EXPECT_NE(CodecError::invalid_field(codec_field::kUnique),
            CodecError::invalid_field(codec_field::kCardinality));
}

}  // namespace
}  // namespace tolvek_protocol
