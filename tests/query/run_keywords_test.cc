// Keywords the database never interned, through whole query runs. Each
// such keyword matches no stored value, yet two different ones must never
// be equal to each other: each run issues them ids of its own, shared by
// inputs, constants of the :where clauses and rendering.
#include <gtest/gtest.h>

#include "run_harness.h"

namespace tolvek_query::test {
namespace {

TEST(RunKeywords, UnknownKeywordsStayDistinct) {
  QueryRunner r;
  check_cases(
      r,
      {
          {"= of two different constants, bound", "[:find ?x . :where [(= :x/a :x/b) ?x]]", {"$db"}, "false"},
          {"= of one constant twice, bound", "[:find ?x . :where [(= :x/a :x/a) ?x]]", {"$db"}, "true"},
          {"= of two different constants, predicate",
           "[:find ?y . :where [(ground 1) ?y] [(= :x/a :x/b)]]",
           {"$db"},
           "nil"},
          {"!= of two different constants",
           "[:find ?y . :where [(ground 1) ?y] [(!= :x/a :x/b)]]",
           {"$db"},
           "1"},
          {"two inputs give two rows, printed as written",
           "[:find ?k :in $ [?k ...]]",
           {"$db", "[:x/a :x/b]"},
           "[[:x/a] [:x/b]]"},
          {"one input twice gives one row", "[:find ?k :in $ [?k ...]]", {"$db", "[:x/a :x/a]"}, "[[:x/a]]"},
          {"an input equals the same constant",
           "[:find ?k . :in $ ?k :where [(= ?k :x/a)]]",
           {"$db", ":x/a"},
           ":x/a"},
          {"an input differs from another constant",
           "[:find ?k . :in $ ?k :where [(= ?k :x/a)]]",
           {"$db", ":x/b"},
           "nil"},
          {"two scalar inputs",
           "[:find ?a ?b :in $ ?a ?b :where [(= ?a ?b)]]",
           {"$db", ":x/a", ":x/b"},
           "[]"},
          {"count of distinct unknown keywords",
           "[:find (count-distinct ?k) . :in $ [?k ...]]",
           {"$db", "[:x/a :x/b :x/c :x/a]"},
           "3"},
          {"an unknown keyword matches no stored value",
           "[:find ?e :in $ ?m :where [?e :person/mood ?m]]",
           {"$db", ":mood/angry"},
           "[]"},
          {"a known keyword still matches",
           "[:find ?e . :in $ ?m :where [?e :person/mood ?m]]",
           {"$db", ":mood/calm"},
           "1000"},
          {"a known and an unknown keyword differ",
           "[:find ?k :in $ [?k ...]]",
           {"$db", "[:mood/calm :x/a]"},
           "[[:mood/calm] [:x/a]]"},
      });
}

// The table belongs to one run: a second run starts afresh and still
// prints every keyword back as written, in whatever order they are met.
TEST(RunKeywords, EachRunOwnsItsTable) {
  QueryRunner r;
  const char* q = "[:find [?k ...] :in $ [?k ...]]";
  EXPECT_EQ(r.text(q, {"$db", "[:x/b :x/a]"}), "[:x/a :x/b]");
  EXPECT_EQ(r.text(q, {"$db", "[:x/a :x/c]"}), "[:x/a :x/c]");
  EXPECT_EQ(r.text("[:find ?x . :where [(= :x/c :x/b) ?x]]", {"$db"}), "false");
}

}  // namespace
}  // namespace tolvek_query::test
