/*
 * Checks the two id ranges of the keyword interner: base ids counted up from 0 and local ids
 * counted up from 2^56. A copy gets a base table of its own but shares the local table, so a local
 * keyword added through a clone is visible in the original. Local interning looks in the base
 * table first, and lookups search both tables without adding to them. The last test puts the
 * shared table under load from several threads.
 */
#include "core/keyword_interner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tolvek_core {
namespace {

// Written out rather than taken from LOCAL_BASE, so a changed constant fails the tests instead of
// moving along with them.
constexpr uint64_t kLocal = uint64_t{1} << 56;

TEST(KeywordInternerTest, InternIssuesBaseIdsFromZero) {
  KeywordInterner in;
  EXPECT_EQ(in.intern(Keyword("a", "x")), 0u);
  EXPECT_EQ(in.intern(Keyword("b", "y")), 1u);
  // A repeated keyword gets its old id and uses up no new one, which is why next is still 2
  // afterwards.
  EXPECT_EQ(in.intern(Keyword("a", "x")), 0u);
  EXPECT_EQ(in.next(), 2u);
  EXPECT_EQ(in.resolve(1), Keyword("b", "y"));
  EXPECT_EQ(in.get(Keyword("b", "y")), 1u);
}

TEST(KeywordInternerTest, InternLocalIssuesFromTwoToThe56SharedWithClones) {
  KeywordInterner in;
  EXPECT_EQ(KeywordInterner::LOCAL_BASE, kLocal);
  EXPECT_EQ(in.intern_local(Keyword("a", "x")), kLocal);
  EXPECT_EQ(in.intern_local(Keyword("a", "y")), kLocal + 1);
  EXPECT_EQ(in.intern_local(Keyword("a", "x")), kLocal);
  // The clone is const and still interns below: local interning changes the shared table, not the
  // interner object itself.
  const KeywordInterner clone = in;
  EXPECT_EQ(clone.intern_local(Keyword("a", "x")), kLocal);
  // A keyword interned locally through the clone is seen by the original.
  EXPECT_EQ(clone.intern_local(Keyword("c", "z")), kLocal + 2);
  EXPECT_EQ(in.get(Keyword("c", "z")), kLocal + 2);
  EXPECT_EQ(in.resolve(kLocal + 2), Keyword("c", "z"));
}

TEST(KeywordInternerTest, InternLocalPrefersBaseTable) {
  KeywordInterner in;
  in.intern(Keyword("db", "ident"));
  EXPECT_EQ(in.intern_local(Keyword("db", "ident")), 0u);
  EXPECT_EQ(in.local_size(), 0u);
}

// One keyword can end up with two ids. Lookup by keyword then prefers the base id, but the local
// id must go on resolving, because values may already hold it.
TEST(KeywordInternerTest, InternAfterLocalGivesFreshBaseId) {
  KeywordInterner in;
  in.intern(Keyword("z", "z"));
  const Keyword kw("a", "x");
  EXPECT_EQ(in.intern_local(kw), kLocal);
  EXPECT_EQ(in.intern(kw), 1u);
  EXPECT_EQ(in.get(kw), 1u);
  EXPECT_EQ(in.resolve(1), kw);
  EXPECT_EQ(in.resolve(kLocal), kw);
}

TEST(KeywordInternerTest, UnknownLookupsAnswerNone) {
  KeywordInterner in;
  in.intern(Keyword("a", "x"));
  in.intern_local(Keyword("b", "x"));
  EXPECT_EQ(in.resolve(1), std::nullopt);
  EXPECT_EQ(in.resolve(kLocal + 1), std::nullopt);
  // The name is known under two namespaces, but a keyword without a namespace is a different
  // keyword.
  EXPECT_EQ(in.get(Keyword(std::nullopt, "x")), std::nullopt);
  // get never interns.
  EXPECT_EQ(in.local_size(), 1u);
}

TEST(KeywordInternerTest, BaseTablesOfClonesAreIndependent) {
  KeywordInterner in;
  in.intern(Keyword("a", "x"));
  KeywordInterner clone = in;
  // Both interners issue id 1 for different keywords, so a base id has meaning only together with
  // the interner that issued it.
  EXPECT_EQ(clone.intern(Keyword("b", "x")), 1u);
  EXPECT_EQ(in.get(Keyword("b", "x")), std::nullopt);
  EXPECT_EQ(in.next(), 1u);
  EXPECT_EQ(in.intern(Keyword("c", "x")), 1u);
  EXPECT_EQ(clone.resolve(1), Keyword("b", "x"));
}

TEST(KeywordInternerTest, MovedFromInternerStaysUsable) {
  KeywordInterner in;
  in.intern_local(Keyword("a", "x"));
  KeywordInterner moved = std::move(in);
  // The moved-to interner finds the old entry, and the next new keyword gets kLocal + 1, so
  // numbering carries on across the move.
  EXPECT_EQ(moved.intern_local(Keyword("a", "x")), kLocal);
  // The source still shares the local table after the move.
  EXPECT_EQ(in.intern_local(Keyword("b", "x")), kLocal + 1);  // NOLINT(bugprone-use-after-move)
}

TEST(KeywordInternerTest, DebugListsTablesInKeyOrder) {
  KeywordInterner in;
  in.intern(Keyword("b", "y"));
  in.intern(Keyword(std::nullopt, "a"));
  in.intern_local(Keyword("l", "k"));
  // The keyword maps are sorted by keyword with an absent namespace first, so id 1 is listed
  // before id 0. The id maps are sorted by id, so the same two entries appear the other way round.
  EXPECT_EQ(in.debug(),
            "KeywordInterner { by_keyword: {Keyword { namespace: None, name: \"a\" }: 1, "
            "Keyword { namespace: Some(\"b\"), name: \"y\" }: 0}, "
            "by_id: {0: Keyword { namespace: Some(\"b\"), name: \"y\" }, "
            "1: Keyword { namespace: None, name: \"a\" }}, next: 2, "
            "local: Mutex { data: LocalKeywords { by_keyword: {Keyword { namespace: Some(\"l\"), "
            "name: \"k\" }: 72057594037927936}, by_id: {72057594037927936: Keyword { namespace: "
            "Some(\"l\"), name: \"k\" }} }, poisoned: false, .. } }");
}

// Many threads intern overlapping keyword sets through their own clones; the
// local ids must come out dense, unique per keyword and all resolvable.
TEST(KeywordInternerTest, ConcurrentInternLocalThroughClonesIsDenseAndUnique) {
  KeywordInterner in;
  // Occupies base id 0, so the final check that next is still 1 shows that the threads issued no
  // base ids.
  in.intern(Keyword("base", "0"));
  constexpr int kThreads = 8;
  constexpr int kKeywords = 400;
  // Sized in full before the threads start. Each thread writes only its own row and nothing is
  // resized, so the results need no lock.
  std::vector<std::vector<uint64_t>> seen(kThreads, std::vector<uint64_t>(kKeywords));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns a copy of the interner, made on the spawning thread. The index t is
    // captured by value because the loop goes on changing it.
    threads.emplace_back([&, t, clone = in] {
      for (int i = 0; i < kKeywords; ++i) {
        // Each thread walks the keywords in a different order.
        const int k = (i * 7 + t * 53) % kKeywords;
        // 7 shares no factor with 400, so the walk meets each keyword exactly once. Thread 1
        // starts 53, 60, 67 and so on, which makes threads race to intern the same keyword first.
        seen[t][k] = clone.intern_local(Keyword("k", std::to_string(k)));
        EXPECT_EQ(clone.get(Keyword("k", std::to_string(k))), seen[t][k]);
      }
    });
  }
  // Joining makes the writes of all threads visible here; seen must not be read before this.
  for (auto& th : threads) th.join();
  std::set<uint64_t> ids;
  for (int k = 0; k < kKeywords; ++k) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][k], seen[0][k]) << k;
    ids.insert(seen[0][k]);
    EXPECT_EQ(in.resolve(seen[0][k]), Keyword("k", std::to_string(k)));
  }
  // 400 distinct ids whose lowest is kLocal and highest kLocal + 399 leave no room for a gap.
  ASSERT_EQ(ids.size(), static_cast<size_t>(kKeywords));
  EXPECT_EQ(*ids.begin(), kLocal);
  EXPECT_EQ(*ids.rbegin(), kLocal + kKeywords - 1);
  EXPECT_EQ(in.local_size(), static_cast<size_t>(kKeywords));
  EXPECT_EQ(in.next(), 1u);
}

}  // namespace
}  // namespace tolvek_core
