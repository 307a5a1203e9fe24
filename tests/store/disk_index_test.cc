#include <gtest/gtest.h>

#include "store/segment_cache/disk_index.h"

namespace tolvek_store {
namespace {

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kUpper(64, 'C');

TEST(DiskIndexTest, FormatsSortedLines) {
  DiskIndex index;
  index[*BlobId::from_hex(kB)] = DiskEntry{5, 2};
  index[*BlobId::from_hex(kA)] = DiskEntry{0, 18446744073709551615u};
  EXPECT_EQ(format_disk_index(index), kA + " 0 18446744073709551615\n" + kB + " 5 2\n");
  EXPECT_EQ(format_disk_index({}), "");
}

TEST(DiskIndexTest, ParsesWhatTheGrammarAllows) {
  struct Case {
    std::string text;
    std::size_t entries;
    std::uint64_t a_size;  // of kA when present
  } cases[] = {
      {"", 0, 0},
      {kA + " 1 2\n", 1, 1},
      {kA + " 1 2", 1, 1},                        // last line without "\n"
      {kA + " 1 2\r\n" + kB + " 3 4\r\n", 2, 1},  // CRLF
      {"  " + kA + "\t 7  +8 \n", 1, 7},          // any white-space runs, "+"
      {kA + "\u00a01\u30002\n", 1, 1},            // Unicode white space separates too
      {kA + " 1 2\n" + kA + " 9 3\n", 1, 9},      // a later line replaces
      {kUpper + " 1 1\n", 1, 0},                  // upper case is kept as written
      {kA + " 007 0\n", 1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_disk_index(c.text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->size(), c.entries);
    if (auto it = parsed->find(*BlobId::from_hex(kA)); it != parsed->end()) {
      EXPECT_EQ(it->second.size, c.a_size);
    }
  }
  EXPECT_TRUE(parse_disk_index(kUpper + " 1 1\n")->contains(*BlobId::from_hex(kUpper)));
}

TEST(DiskIndexTest, RefusesEverythingElse) {
  const char* bad_utf8 = "\xff\xfe";
  const std::string cases[] = {
      "\n",                              // a blank line
      kA + " 1 2\n\n",                   // ... anywhere
      kA + " 1 2 3\n",                   // four fields
      kA + " 1\n",                       // two
      kA.substr(1) + " 1 2\n",           // 63 digits
      kA + "a 1 2\n",                    // 65
      "g" + kA.substr(1) + " 1 2\n",     // not hex
      kA + " -1 2\n",                    // negative
      kA + " 1 18446744073709551616\n",  // out of range
      kA + " 0x1 2\n",                   // base prefix
      kA + " 1 2\n" + bad_utf8,          // not UTF-8
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto parsed = parse_disk_index(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind(), IoErrorKind::InvalidData);
  }
  EXPECT_EQ(parse_disk_index("\n").error().message(), "malformed segment cache index");
}

}  // namespace
}  // namespace tolvek_store
