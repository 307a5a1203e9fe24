#include "store/db_root.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tolvek_store {
namespace {

constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
const std::string kA = std::string(64, 'a');
const std::string kB = std::string(64, 'b');
const std::string kC = std::string(64, 'c');
const std::string kUpper = "6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85";

std::optional<DbRoot> decode(const std::string& text) { return DbRoot::decode(as_bytes(text)); }

// Lines 1 and 2 and four "-" index roots: the shortest valid record.
const std::string kMinimal = "7\n42\n-\n-\n-\n-\n";

TEST(DbRootDecode, MinimalRecordTakesDefaults) {
  auto root = decode(kMinimal);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->format, 1u);
  EXPECT_EQ(root->lead_value, 7u);
  EXPECT_EQ(root->basis_t, 42u);
  EXPECT_FALSE(root->index_roots.has_value());
  EXPECT_EQ(root->extra_text_1, "");
  EXPECT_EQ(root->extra_signed_1, 0);
  EXPECT_EQ(root->extra_text_2, "");
  EXPECT_EQ(root->extra_unsigned_1, 0u);
  EXPECT_EQ(root->extra_signed_2, kI64Min);
  EXPECT_EQ(root->extra_unsigned_2, 0u);
  // The terminator of the last line is optional.
  EXPECT_EQ(decode("7\n42\n-\n-\n-\n-"), root);
}

TEST(DbRootDecode, FullRecord) {
  const std::string text = "tolvek-root-v4\n1\n18446744073709551615\n" + kA + "\n" + kB + "\n" + kC + "\n" +
                           kUpper + "\nnote\n-17\n  \n+5\n9223372036854775807\n0099\nline 13\nline 14\n";
  auto root = decode(text);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->format, 4u);
  EXPECT_EQ(root->lead_value, 1u);
  EXPECT_EQ(root->basis_t, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(root->index_roots.has_value());
  EXPECT_EQ((*root->index_roots)[0].hex(), kA);
  EXPECT_EQ((*root->index_roots)[1].hex(), kB);
  EXPECT_EQ((*root->index_roots)[2].hex(), kC);
  EXPECT_EQ((*root->index_roots)[3].hex(), kUpper);  // case kept
  EXPECT_EQ(root->extra_text_1, "note");
  EXPECT_EQ(root->extra_signed_1, -17);
  EXPECT_EQ(root->extra_text_2, "  ");
  EXPECT_EQ(root->extra_unsigned_1, 5u);
  EXPECT_EQ(root->extra_signed_2, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(root->extra_unsigned_2, 99u);

  // CRLF line ends decode the same.
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(decode(crlf), root);
}

TEST(DbRootDecode, HeaderLine) {
  struct Case {
    std::string header;
    std::optional<std::uint32_t> format;  // none: malformed
  };
  const Case cases[] = {
      {"tolvek-root-v4", 4},
      {"tolvek-root-v0", 0},
      {"tolvek-root-v+4", 4},
      {"tolvek-root-v0004", 4},
      {"tolvek-root-v4294967295", 4294967295u},
      {"tolvek-root-v", {}},
      {"tolvek-root-v-4", {}},
      {"tolvek-root-v4294967296", {}},
      {"tolvek-root-vx", {}},
      {"tolvek-root-v4 ", {}},
      {"tolvek-root-v 4", {}},
      {"tolvek-root-v4\r\r", {}},  // only the CR before the LF ends the line
  };
  for (const auto& c : cases) {
    auto root = decode(c.header + "\n" + kMinimal);
    ASSERT_EQ(root.has_value(), c.format.has_value()) << c.header;
    if (root) {
      EXPECT_EQ(root->format, *c.format) << c.header;
    }
  }
  // A header with nothing after it has no lead_value line.
  EXPECT_FALSE(decode("tolvek-root-v4").has_value());
  EXPECT_FALSE(decode("tolvek-root-v4\n").has_value());
}

TEST(DbRootDecode, MalformedRecords) {
  const std::string roots = "-\n-\n-\n-\n";
  const std::string cases[] = {
      "",
      "\n",
      "\n42\n" + roots,                      // empty lead_value
      "7\n\n" + roots,                       // empty basis_t
      "+\n42\n" + roots,                     // sign without digits
      "-7\n42\n" + roots,                    // lead_value is unsigned
      "7\n-42\n" + roots,                    // basis_t is unsigned
      " 7\n42\n" + roots,                    // blanks are not trimmed
      "7\n42 \n" + roots,                    //
      "7\nx\n" + roots,                      //
      "7\n18446744073709551616\n" + roots,   // basis_t one past the largest
      "18446744073709551616\n42\n" + roots,  // lead_value one past the largest
      "7",                                   // no basis_t line
      "7\n42",                               // no index roots
      "7\n42\n-\n-\n-",                      // three index-root lines
      "7\n42\n-\n-\n-\n",                    //
      "7\n42\n-\n-\n-\n" + kA + "\n",        // "-" mixed with an id
      "7\n42\n" + kA + "\n" + kA + "\n" + kA + "\n-\n",
      "7\n42\n" + kA + "\n" + kA + "\n" + kA + "\n" + kA.substr(1) + "\n",  // 63 digits
      "7\n42\n" + kA + "\n" + kA + "\n" + kA + "\n" + kA + " \n",           // trailing blank
      "7\n42\n-\n-\n-\n\n",                                                 // empty fourth root line
      "7\n42\n--\n-\n-\n-\n",                                               //
      "7\n42\r\n-\r-\n-\n-\n-\n",                                           // a lone CR does not end a line
      "tolvek-root-\n7\n42\n" + roots,    // prefix cut short: no header, bad lead_value
      "TOLVEK-ROOT-V4\n7\n42\n" + roots,  //
  };
  for (const auto& text : cases) EXPECT_FALSE(decode(text).has_value()) << '"' << text << '"';
}

TEST(DbRootDecode, OptionalLinesFallBackToDefaults) {
  struct Case {
    std::string tail;  // lines 7 onwards
    std::string text_1, text_2;
    std::int64_t signed_1, signed_2;
    std::uint64_t unsigned_1, unsigned_2;
  };
  const Case cases[] = {
      {"", "", "", 0, kI64Min, 0, 0},
      {"-\nabc\n-\n-\nabc\n-\n", "", "", 0, kI64Min, 0, 0},
      {"\n\n\n\n\n\n", "", "", 0, kI64Min, 0, 0},
      {"x\n+3\ny\n18446744073709551615\n-9223372036854775808\n7", "x", "y", 3, kI64Min,
       std::numeric_limits<std::uint64_t>::max(), 7},
      {" \n 3\n -\n3 \n+-1\n-1\n", " ", " -", 0, kI64Min, 0, 0},
      {"t\n9223372036854775808\n", "t", "", 0, kI64Min, 0, 0},
      {"a\n1\nb\n18446744073709551616\n-9223372036854775809\n0x1\n", "a", "b", 1, kI64Min, 0, 0},
      {"\xC3\xA9\n", "\xC3\xA9", "", 0, kI64Min, 0, 0},
      {"a\rb\n", "a\rb", "", 0, kI64Min, 0, 0},
  };
  for (const auto& c : cases) {
    auto root = decode(kMinimal + c.tail);
    ASSERT_TRUE(root.has_value()) << c.tail;
    EXPECT_EQ(root->extra_text_1, c.text_1) << c.tail;
    EXPECT_EQ(root->extra_signed_1, c.signed_1) << c.tail;
    EXPECT_EQ(root->extra_text_2, c.text_2) << c.tail;
    EXPECT_EQ(root->extra_unsigned_1, c.unsigned_1) << c.tail;
    EXPECT_EQ(root->extra_signed_2, c.signed_2) << c.tail;
    EXPECT_EQ(root->extra_unsigned_2, c.unsigned_2) << c.tail;
  }
}

TEST(DbRootDecode, NotUtf8AnywhereIsMalformed) {
  const std::string twelve = kMinimal + "a\n1\nb\n2\n3\n4\n";
  ASSERT_TRUE(decode(twelve + "line 13\n").has_value());
  const std::string cases[] = {
      "\xff" + kMinimal,
      "7\n42\n-\n-\n-\n-\n\xC3(\n",
      twelve + "line 13 \xE0\x80\x80\n",  // overlong, after line 12
      twelve + "\xED\xA0\x80\n",          // surrogate
      twelve + "\xF4\x90\x80\x80\n",      // above U+10FFFF
      twelve + "\xE2\x82",                // truncated at the end
  };
  for (const auto& text : cases) EXPECT_FALSE(decode(text).has_value());
}

TEST(DbRootDecode, NulBytesAreTextNotTerminators) {
  // A NUL is valid UTF-8; it must never cut a line short.
  EXPECT_FALSE(decode(std::string("7\0\n42\n-\n-\n-\n-\n", 15)).has_value());
  auto root = decode(kMinimal + std::string("a\0b\n", 4));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->extra_text_1, std::string("a\0b", 3));
}

}  // namespace
}  // namespace tolvek_store
