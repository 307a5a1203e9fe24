/*
 * Checks how keywords are split from text, printed, ordered and hashed. An absent namespace and an
 * empty one are kept apart in all of these.
 */
#include "core/keyword.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvek_core {
namespace {

struct ParseCase {
  std::string text;
  std::optional<std::string> ns;
  std::string name;
};

// Only the first slash counts, and at either end of the text it does not split: "/a/b" and "x/"
// are whole names. "a//" splits at the first slash and leaves "/" as the name. A leading colon is
// not removed, so ":a/b" has namespace ":a".
TEST(KeywordTest, ParseSplitsAtFirstInnerSlash) {
  const ParseCase cases[] = {
      {"db/ident", "db", "ident"}, {"a/b/c", "a", "b/c"},
      {"/x", std::nullopt, "/x"},  {"/a/b", std::nullopt, "/a/b"},
      {"x/", std::nullopt, "x/"},  {"/", std::nullopt, "/"},
      {"a//", "a", "/"},           {":a/b", ":a", "b"},
      {"", std::nullopt, ""},      {"plain", std::nullopt, "plain"},
  };
  for (const auto& c : cases) {
    const Keyword kw = Keyword::parse(c.text);
    EXPECT_EQ(kw.namespace_, c.ns) << c.text;
    EXPECT_EQ(kw.name, c.name) << c.text;
  }
}

TEST(KeywordTest, DisplayAndDebug) {
  EXPECT_EQ(Keyword("db", "ident").display(), ":db/ident");
  EXPECT_EQ(Keyword(std::nullopt, "/").display(), ":/");
  // An empty namespace still prints its slash, unlike an absent one.
  EXPECT_EQ(Keyword("", "x").display(), ":/x");
  EXPECT_EQ(Keyword("db", "ident").debug(), R"(Keyword { namespace: Some("db"), name: "ident" })");
  EXPECT_EQ(Keyword(std::nullopt, "a\"b").debug(), R"(Keyword { namespace: None, name: "a\"b" })");
}

TEST(KeywordTest, OrderPutsAbsentNamespaceFirstThenBytes) {
  // Each keyword sorts strictly before the next.
  const Keyword sorted[] = {
      Keyword(std::nullopt, ""), Keyword(std::nullopt, "zzz"), Keyword("", "a"),
      Keyword("a", "z"),         Keyword("ab", "a"),           Keyword("b", ""),
      Keyword("b", "a"),         Keyword("b", "a\x7f"),        Keyword("b", "a\xc3\xa9"),
      Keyword("\xff", ""),
  };
  for (size_t i = 0; i < std::size(sorted); ++i) {
    for (size_t j = 0; j < std::size(sorted); ++j) {
      // Runs all pairs in both directions against the order of the indexes. The rows with \xc3 and
      // \xff hold only if bytes compare as unsigned.
      EXPECT_EQ(sorted[i] <=> sorted[j], i <=> j) << sorted[i].debug() << " vs " << sorted[j].debug();
      EXPECT_EQ(sorted[i] == sorted[j], i == j);
    }
  }
}

TEST(KeywordTest, EmptyNamespaceDiffersFromAbsent) {
  const Keyword a(std::nullopt, "x");
  const Keyword b("", "x");
  EXPECT_NE(a, b);
  // Equal hashes would be legal for unequal keys, but here the hash is required to take the
  // presence of a namespace into account.
  EXPECT_NE(KeywordHash{}(a), KeywordHash{}(b));
}

}  // namespace
}  // namespace tolvek_core
