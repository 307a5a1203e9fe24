// Query result assembly over chunks whose rows are written as codec bytes by
// hand (EDN tags: 0x20 long, 0xA1 vector, 0xA2 map, 0x61 keyword).
#include "peer/server.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace tolvek_peer::server {
namespace {

tolvek_protocol::pb::QueryResultChunk chunk(int shape, std::string_view rows_hex) {
  tolvek_protocol::pb::QueryResultChunk c;
  c.set_shape(shape);
  auto bytes = tolvek_test::unhex(rows_hex);
  c.set_rows(std::string(bytes.begin(), bytes.end()));
  return c;
}

TEST(AssembleQueryResult, Table) {
  struct Case {
    const char* name;
    std::vector<tolvek_protocol::pb::QueryResultChunk> chunks;
    const char* expected;  // EDN text, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"no chunks", {}, "[]", true},
      {"scalar first chunk alone, later chunks ignored",
       {chunk(4, "20 54"), chunk(4, "FF"), chunk(1, "")},
       "42",
       true},
      {"tuple first chunk that is a map", {chunk(3, "A2 01 61 00 01 61 20 02")}, "{:a 1}", true},
      {"collection chunks concatenate",
       {chunk(2, "A1 02 20 02 20 04"), chunk(2, "A1 01 20 06")},
       "[1 2 3]",
       true},
      {"relation concatenates", {chunk(1, "A1 02 20 02 20 04"), chunk(1, "A1 01 20 06")}, "[1 2 3]", true},
      {"shape 7 reads as relation", {chunk(7, "A1 01 20 02"), chunk(0, "A1 01 20 02")}, "[1 1]", true},
      {"negative shape reads as relation", {chunk(-1, "A1 01 20 02")}, "[1]", true},
      {"empty vector adds nothing", {chunk(2, "A1 00"), chunk(2, "A1 01 20 02")}, "[1]", true},
      {"later scalar chunk in concatenation",
       {chunk(2, "A1 02 20 02 20 04"), chunk(4, "20 0E")},
       "bad result chunk 7",
       false},
      {"map in concatenation", {chunk(1, "A2 01 61 00 01 61 20 02")}, "bad result chunk {:a 1}", false},
      {"empty rows payload", {chunk(2, "")}, "truncated wire payload", false},
      {"empty rows payload on a scalar", {chunk(4, "")}, "truncated wire payload", false},
      {"trailing bytes", {chunk(1, "A1 00 00")}, "trailing bytes after wire payload", false},
      {"failure after good chunks",
       {chunk(1, "A1 01 20 02"), chunk(1, "40")},
       "unknown wire tag 0x40",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = assemble_query_result(c.chunks);
    ASSERT_EQ(result.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(result->display(), c.expected);
    } else {
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

// A chunk that is not a vector is shown cut: a reply may name one long text
// thousands of times, and the message must stay small.
TEST(AssembleQueryResult, BadChunkTextIsCut) {
  const std::string text(1000, 'x');
  std::string rows = "\xA0\xD0\x0F";  // a list of 2000 elements
  rows += "\x71";
  rows += '\x00';
  rows += "\xE8\x07" + text;  // a new text of 1000 bytes
  for (int i = 1; i < 2000; ++i) rows += "\x71\x01";
  tolvek_protocol::pb::QueryResultChunk c;
  c.set_shape(1);
  c.set_rows(rows);
  auto result = assemble_query_result(std::span(&c, 1));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "bad result chunk (\"" + std::string(tolvek_edn::kShownValueBytes - 2, 'x') + "...");
}

}  // namespace
}  // namespace tolvek_peer::server
