#include "edn/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvek_edn {
namespace {

Edn L(int64_t n) { return Edn::Long(n); }
Edn S(std::string s) { return Edn::Str(std::move(s)); }
Edn Vec(std::vector<Edn> v) { return Edn::Vector(std::move(v)); }

// Items of every representation: scalars, texts, containers, tags.
Edn item(size_t i) {
  switch (i % 4) {
    case 0:
      return L(static_cast<int64_t>(i));
    case 1:
      return S("s" + std::to_string(i));
    case 2:
      return Edn::Map({{Edn::keyword("k"), Vec({L(static_cast<int64_t>(i))})}});
    default:
      return Edn::Tagged("t", S(std::to_string(i)));
  }
}

std::vector<Edn> items(size_t n) {
  std::vector<Edn> out;
  for (size_t i = 0; i < n; ++i) out.push_back(item(i));
  return out;
}

// Each batch row is the vector Edn::Vector makes of the same items: same
// kind, items, order, equality and text.
TEST(EdnRowsTest, RowsAreTheVectorsOfTheirItems) {
  const struct { size_t count, width; } cases[] = {{0, 3}, {1, 1}, {5, 3}, {4, 0}, {100, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.width));
    const std::vector<Edn> rows = vector_rows(items(c.count * c.width), c.count, c.width);
    ASSERT_EQ(rows.size(), c.count);
    Edn previous;
    for (size_t i = 0; i < c.count; ++i) {
      std::vector<Edn> plain;
      for (size_t k = 0; k < c.width; ++k) plain.push_back(item(i * c.width + k));
      const Edn expected = Vec(plain);
      ASSERT_TRUE(rows[i].is(Edn::Kind::Vector));
      EXPECT_EQ(rows[i].items().size(), c.width);
      EXPECT_EQ(rows[i], expected);
      EXPECT_EQ(rows[i].cmp(expected), std::strong_ordering::equal);
      EXPECT_EQ(rows[i].display(), expected.display());
      EXPECT_EQ(rows[i].debug(), expected.debug());
      // Rows order among themselves as the plain vectors do.
      if (i > 0) {
        EXPECT_EQ(rows[i - 1].cmp(rows[i]), previous.cmp(expected));
      }
      previous = expected;
    }
    const Edn whole = Vec(rows);
    EXPECT_EQ(whole.items().size(), c.count);
  }
}

// A row kept alone keeps its items (and their own children) after its
// siblings, the vector holding them and every other copy are gone, in
// whatever order they go.
TEST(EdnRowsTest, ARowOutlivesItsSiblings) {
  for (size_t kept = 0; kept < 4; ++kept) {
    Edn row;
    Edn inner;
    {
      std::vector<Edn> rows = vector_rows(items(8), 4, 2);
      row = rows[kept];
      inner = rows[(kept + 1) % 4].items()[0];
      const Edn whole = Vec(std::move(rows));
      // Siblings go one by one from the last.
      std::vector<Edn> copies(whole.items().begin(), whole.items().end());
      while (!copies.empty()) copies.pop_back();
    }
    EXPECT_EQ(row, Vec({item(kept * 2), item(kept * 2 + 1)}));
    EXPECT_EQ(inner, item(((kept + 1) % 4) * 2));
    // A row's own item replacing it frees the row (and the batch) under it.
    row = row.items()[1];
    EXPECT_EQ(row, item(kept * 2 + 1));
  }
}

// Items nested far deeper than a call stack allows are freed with their
// row without recursion.
TEST(EdnRowsTest, DeepItemsAreFreedWithTheirRow) {
  Edn deep = L(7);
  for (int i = 0; i < 100000; ++i) deep = Vec({std::move(deep)});
  std::vector<Edn> cells{std::move(deep), L(1)};
  std::vector<Edn> rows = vector_rows(std::move(cells), 1, 2);
  EXPECT_TRUE(rows[0].exceeds_depth(kMaxNestingDepth));
  rows.clear();
}

// Rows of one batch dropped on several threads at once free the batch
// once (under a sanitizer a double free or a leak fails the run).
TEST(EdnRowsTest, RowsFreedOnSeveralThreads) {
  constexpr size_t kThreads = 4, kRows = 4000;
  for (int round = 0; round < 10; ++round) {
    std::vector<Edn> rows = vector_rows(items(kRows), kRows, 1);
    std::vector<std::vector<Edn>> parts(kThreads);
    for (size_t i = 0; i < kRows; ++i) parts[i % kThreads].push_back(std::move(rows[i]));
    rows.clear();
    std::vector<std::thread> threads;
    for (auto& part : parts) threads.emplace_back([p = std::move(part)]() mutable { p.clear(); });
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace tolvek_edn
