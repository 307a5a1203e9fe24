/*
 * Pins down how blob ids are computed, parsed and compared, and how root names and fields are
 * formed. Digests are checked against fixed reference values. An id behaves as the text it was
 * read from: parsing keeps the case of its digits, and equality and hashing follow that text. The
 * root name and field tests show that input is passed through without escaping or trimming.
 */
#include "store/blob_id.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "store/root_names.h"

namespace tolvek_store {
namespace {

// The digest of "abc" in lower case, from which the malformed inputs below are also cut.
const std::string kAbcHex = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

TEST(Digest, MatchesB3sum) {
  // Reference digests from the b3sum command.
  struct Case {
    // A std::string rather than a C string, so that the input of 100000 zero bytes keeps its
    // length.
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", kAbcHex.c_str()},
      {"tolvek segment\n", "d63a824db816202a347cb347cf4094d97dbb85845eadbf9141f8cb8a5f6bd0a9"},
      {std::string(100000, '\0'), "b1fc3c3bf473596bc8ac1f5c86f77c2fc0e0186a872b88adf841716fe9140a50"},
      {"tolvek-index-manifest-v1\n", "e8e907013370ddc5bbf0431d79cbf8c32d4b7e0b6b398e4bed283d004d7c664a"},
  };
  for (const auto& c : cases) {
    // Reports the size on failure, since one of the inputs is long and unprintable.
    EXPECT_EQ(digest(as_bytes(c.input)).hex(), c.hex) << c.input.size();
  }
}

TEST(BlobIdFromHex, AcceptsExactly64HexDigitsAsWritten) {
  const std::string upper = "6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85";
  const std::string mixed = "6437b3AC38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";
  for (const auto& text : {kAbcHex, upper, mixed}) {
    auto id = BlobId::from_hex(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(id->hex(), text);
    EXPECT_EQ(id->to_string(), text);
  }
}

TEST(BlobIdFromHex, RefusesEverythingElse) {
  // Some entries have the wrong length, 63 or 65 characters for instance. Others are exactly 64
  // bytes with a bad one among them, so a length check alone would let them in: 32 digits, a zero
  // byte and 31 digits, or 62 digits and a two-byte character.
  const std::string bad[] = {
      "",
      kAbcHex.substr(0, 63),
      kAbcHex + "0",
      kAbcHex.substr(0, 63) + "g",
      "x" + kAbcHex.substr(1),
      " " + kAbcHex.substr(1),
      kAbcHex.substr(0, 63) + " ",
      " " + kAbcHex,
      kAbcHex + " ",
      "0x" + kAbcHex.substr(2),
      kAbcHex.substr(0, 32) + std::string(1, '\0') + kAbcHex.substr(33),
      kAbcHex.substr(0, 62) + "\xC3\xA9",  // two bytes of one non-ASCII character
  };
  for (const auto& text : bad) EXPECT_FALSE(BlobId::from_hex(text).has_value()) << text;
}

TEST(BlobId, ComparesAndHashesAsText) {
  const BlobId computed = digest(as_bytes("abc"));
  const BlobId lower = *BlobId::from_hex(kAbcHex);
  const BlobId upper = *BlobId::from_hex("6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85");
  EXPECT_EQ(computed, lower);
  // Both spell the same 32 bytes, yet they differ as text and so are different ids. Code that
  // looks up ids must keep their case.
  EXPECT_NE(computed, upper);
  std::unordered_set<BlobId> set{computed, lower, upper};
  // `computed` and `lower` fall together and `upper` stays apart, so three insertions leave two
  // ids.
  EXPECT_EQ(set.size(), 2u);
  std::ostringstream os;
  os << computed;
  EXPECT_EQ(os.str(), kAbcHex);
}

TEST(RootNames, PrefixTheNameUnchanged) {
  struct Case {
    std::string got, want;
  };
  // A colon or slash inside the name is not escaped, and an empty name leaves the bare prefix.
  const Case cases[] = {
      {db_root_name(""), "db:"},
      {db_root_name("a:b"), "db:a:b"},
      {db_root_name("inventory"), "db:inventory"},
      {meta_root_name(""), "meta:"},
      {meta_root_name("a:b"), "meta:a:b"},
      {meta_root_name("x/y"), "meta:x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ParseField, OnlyHyphenAndEmptyMeanEmpty) {
  struct Case {
    std::string line, want;
  };
  // Only a line that is exactly one hyphen is turned into an empty field. With a space or a second
  // hyphen it is ordinary text and keeps its spaces.
  const Case cases[] = {
      {"-", ""}, {"", ""}, {" -", " -"}, {"--", "--"}, {"- ", "- "}, {"  ", "  "}, {"text", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_field(c.line), c.want) << '"' << c.line << '"';
}

}  // namespace
}  // namespace tolvek_store
