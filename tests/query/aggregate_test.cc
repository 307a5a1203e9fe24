/*
 * Checks the aggregate functions over columns of values, together with the two sorting helpers. A
 * table sends each column through apply and compares the result, or the error, as one line of
 * text. The remaining tests cover what a table cannot show well: a square root, the order of equal
 * elements, and sorting under comparisons that are inconsistent, where the requirement is a
 * permutation of the input rather than one particular order.
 */
#include "query/aggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "query/stable_sort.h"

namespace tolvek_query::aggregate {
namespace {

using tolvek_core::EntityId;
using tolvek_core::Sealed;
using tolvek_core::SharedBytes;
using tolvek_core::ValueType;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

Value L(int64_t n) { return Value::Long(n); }
Value D(double d) { return Value::Double(d); }
Value S(std::string_view s) { return Value::Str(s); }
// Builds a sealed value whose protection class is cls. The body is the single byte "x", which the
// last distinct row prints as [120].
Value Locked(uint64_t cls) {
  return Value::Sealed(
      Sealed{EntityId(cls), 1, ValueType::Long, SharedBytes::copy_of(std::string_view("x"))});
}

// The prefix keeps a result and an error apart even if their texts were alike. An empty n stands
// for the form without a count, which differs from a count of 0.
std::string run(std::string_view name, std::optional<int64_t> n, std::vector<Value> column) {
  const auto r = apply(name, n, column);
  return r.ok() ? "ok: " + r->debug() : "err: " + r.error().display();
}

// The variance row divides by the number of values: the mean of 1, 2, 3, 4 is 2.5, the squared
// distances add up to 5, and 5 / 4 = 1.25. The median of the same column is 2, the lower of the
// two middle values. With a count, duplicates collapse and the result ascends even for max, so the
// largest 2 of 5, 1, 3, 3 are [3, 5]. Without one, min and max both keep the first of equal
// values, here Long(1) or Double(1.0).
TEST(AggregateTest, ResultsAndErrors) {
  const std::optional<int64_t> none;
  const struct {
    const char* name;
    std::optional<int64_t> n;
    std::vector<Value> column;
    std::string expected;
  } cases[] = {
      {"count", none, {}, "ok: Value(Long(0))"},
      {"count", none, {L(1), L(1), Locked(3)}, "ok: Value(Long(3))"},
      {"count", none, {L(1), S("a")}, "ok: Value(Long(2))"},
      {"count", 2, {L(1)}, "err: unsupported: unknown aggregate (count \xE2\x80\xA6)"},
      {"sample", none, {L(1)}, "err: unsupported: unknown aggregate (sample \xE2\x80\xA6)"},
      {"avg", 1, {L(1)}, "err: unsupported: unknown aggregate (avg \xE2\x80\xA6)"},
      {"Count", none, {L(1)}, "err: unsupported: unknown aggregate (Count \xE2\x80\xA6)"},
      {"count-distinct", none, {}, "ok: Value(Long(0))"},
      {"count-distinct", none, {L(1), D(1.0), L(1)}, "ok: Value(Long(2))"},
      {"distinct", none, {}, "ok: Set([])"},
      {"distinct", none, {D(1.0), L(1), L(1)}, "ok: Set([Double(TotalF64(1.0)), Long(1)])"},
      {"distinct", none, {L(3), L(1), L(3), L(2)}, "ok: Set([Long(1), Long(2), Long(3)])"},
      {"distinct", none, {L(1), S("a")}, R"(err: type error: cannot compare Long(1) with Str("a"))"},
      {"sum", none, {}, "ok: Value(Long(0))"},
      {"sum", none, {L(1), L(2)}, "ok: Value(Long(3))"},
      {"sum", none, {L(1), D(0.5)}, "ok: Value(Double(TotalF64(1.5)))"},
      {"sum", none, {L(kMax), L(1)}, "err: type error: sum overflowed"},
      {"sum", none, {D(0.5), L(kMax), L(1)}, "err: type error: sum overflowed"},
      {"sum", none, {L(kMax), L(1), D(0.5)}, "err: type error: sum overflowed"},
      {"sum", none, {Value::Instant(1)}, "err: type error: sum requires numbers"},
      {"sum", none, {L(1), Locked(5)}, "err: protection class 5 is not readable without its key"},
      {"avg", none, {L(1), L(2)}, "ok: Value(Double(TotalF64(1.5)))"},
      {"avg", none, {}, "err: type error: avg of no values"},
      {"avg", none, {Value::Instant(1)}, "err: type error: aggregate requires numbers"},
      {"median", none, {L(1), L(2), L(3), L(4)}, "ok: Value(Long(2))"},
      {"median", none, {S("b"), S("a"), S("c")}, R"(ok: Value(Str("b")))"},
      {"median", none, {}, "err: type error: median of no values"},
      {"variance", none, {L(1), L(2), L(3), L(4)}, "ok: Value(Double(TotalF64(1.25)))"},
      {"variance", none, {}, "err: type error: variance of no values"},
      {"stddev", none, {}, "err: type error: stddev of no values"},
      {"stddev", none, {S("x")}, "err: type error: aggregate requires numbers"},
      {"min", none, {L(1), D(1.0)}, "ok: Value(Long(1))"},
      {"max", none, {D(1.0), L(1)}, "ok: Value(Double(TotalF64(1.0)))"},
      {"max", none, {L(1), S("a")}, R"(err: type error: cannot compare Str("a") with Long(1))"},
      {"min", none, {}, "err: type error: min of no values"},
      {"max", none, {}, "err: type error: max of no values"},
      {"max", 2, {L(5), L(1), L(3), L(3)}, "ok: Coll([Long(3), Long(5)])"},
      {"min", 2, {L(5), L(1), L(3), L(3)}, "ok: Coll([Long(1), Long(3)])"},
      {"sample", 2, {L(5), L(1), L(3), L(3)}, "ok: Coll([Long(1), Long(3)])"},
      {"min", 0, {L(5), L(1)}, "ok: Coll([])"},
      {"max", 9, {L(5), L(1)}, "ok: Coll([Long(1), Long(5)])"},
      {"max", kMax, {L(5)}, "ok: Coll([Long(5)])"},
      {"min", 2, {}, "ok: Coll([])"},
      {"min", -1, {L(1)}, "err: arity error: (min n ?x) requires a positive count"},
      {"sample", -1, {L(1)}, "err: arity error: (sample n ?x) requires a positive count"},
      // Sealed values: rejected before anything else by the numeric and
      // ordering aggregates, sorted by the natural order by the others.
      {"min", none, {L(1), Locked(4), Locked(2)}, "err: protection class 4 is not readable without its key"},
      {"min", -1, {Locked(4)}, "err: protection class 4 is not readable without its key"},
      {"avg", 1, {Locked(4)}, "err: protection class 4 is not readable without its key"},
      {"median", none, {Locked(4)}, "err: protection class 4 is not readable without its key"},
      {"count-distinct", none, {Locked(4), L(1), Locked(4)}, "ok: Value(Long(2))"},
      {"sample", 1, {Locked(4), L(1)}, "ok: Coll([Long(1)])"},
      {"distinct",
       none,
       {Locked(4), S("a"), L(1)},
       "ok: Set([Long(1), Str(\"a\"), Sealed(Sealed { class: EntityId(4), epoch: 1, vtype: Long, body: [120] "
       "})])"},
  };
  // The column is added to the message because many rows share a name and differ only in their
  // input.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.name, c.n, c.column), c.expected) << c.name << " " << tolvek_core::debug(c.column);
  }
}

// The root of 1.25 has no short decimal form, so the result is compared as a value with std::sqrt
// instead of as text in the table.
TEST(AggregateTest, StddevIsTheRootOfThePopulationVariance) {
  const auto r = apply("stddev", std::nullopt, std::vector<Value>{L(1), L(2), L(3), L(4)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value(), D(std::sqrt(1.25)));
}

// The first adjacent pair, 3 and "a", already fails, and the error names it in column order. Since
// the check comes before any element moves, the caller gets its vector back unchanged.
TEST(AggregateTest, SortValuesChecksAdjacentPairsFirst) {
  std::vector<Value> v = {L(3), S("a"), L(1)};
  const auto r = sort_values(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), R"(type error: cannot compare Long(3) with Str("a"))");
  EXPECT_EQ(v, (std::vector<Value>{L(3), S("a"), L(1)}));  // untouched

  std::vector<Value> mixed = {D(2.0), L(1), D(1.0), L(2)};
  ASSERT_TRUE(sort_values(mixed).ok());
  EXPECT_EQ(mixed, (std::vector<Value>{L(1), D(1.0), D(2.0), L(2)}));  // ties keep their order
}

// Around 2^53 the numeric comparison is not transitive: 2^53+1 equals 2^53.0
// (its nearest double), 2^53.0 equals 2^53, yet 2^53+1 > 2^53. Sorting such
// columns must stay in bounds and be reproducible.
TEST(AggregateTest, NonTransitiveColumnsSortSoundlyAndDeterministically) {
  // Above 2^53 a double cannot hold every integer, so p + 1 converts to p while p + 2 stays exact.
  const int64_t p = int64_t{1} << 53;
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<Value> column;
    const size_t n = 1 + rng() % 64;
    for (size_t i = 0; i < n; ++i) {
      // Offsets run from -2 to 2, which straddles the point where rounding begins. Few distinct
      // values over up to 64 elements make mixed ties common.
      const int64_t off = static_cast<int64_t>(rng() % 5) - 2;
      column.push_back(rng() % 2 ? L(p + off) : D(static_cast<double>(p + off)));
    }
    // Two copies of one column are sorted separately; equal results show that the order depends on
    // the input alone.
    std::vector<Value> a = column;
    std::vector<Value> b = column;
    ASSERT_TRUE(sort_values(a).ok());
    ASSERT_TRUE(sort_values(b).ok());
    EXPECT_EQ(a, b);
    // A permutation of the input.
    std::vector<Value> x = a, y = column;
    // std::sort requires a strict weak order, which the numeric comparison does not give here, so
    // both sides are lined up by Value's own < before they are compared.
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    EXPECT_EQ(x, y);
    // Only success is required, as no single median is well defined under such a comparison. The
    // column has at least one element, which median needs.
    const auto med = apply("median", std::nullopt, column);
    ASSERT_TRUE(med.ok());
    ASSERT_TRUE(apply("distinct", std::nullopt, column).ok());
  }
}

// The second member records the original position, so two elements with equal keys that swapped
// places make the vectors differ. With 1000 elements and only ten keys, such ties are plentiful.
TEST(StableMergeSortTest, StableForAStrictWeakOrder) {
  std::vector<std::pair<int, int>> v;
  std::mt19937 rng(3);
  for (int i = 0; i < 1000; ++i) v.emplace_back(static_cast<int>(rng() % 10), i);
  auto expected = v;
  std::stable_sort(expected.begin(), expected.end(), [](auto a, auto b) { return a.first < b.first; });
  stable_merge_sort(v, [](auto a, auto b) { return a.first < b.first; });
  EXPECT_EQ(v, expected);
}

TEST(StableMergeSortTest, AnyComparatorGivesAPermutation) {
  std::mt19937 rng(11);
  for (int round = 0; round < 100; ++round) {
    // Lengths run from 0 to 199, so empty and single-element vectors can occur. Each element is
    // distinct and equals its index, which means a lost or doubled one shows up in the final loop.
    std::vector<int> v(static_cast<size_t>(rng() % 200));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i);
    // Inconsistent answers: random, and "always less".
    std::mt19937 coin(static_cast<unsigned>(round));
    // The coin is seeded with the round number, so a failing round gives the same answers when run
    // again.
    stable_merge_sort(v, [&](int, int) { return coin() % 2 == 0; });
    std::vector<int> w = v;
    // Claiming that each element is less than the other breaks the contract of std::sort, which
    // may then run out of bounds; stable_merge_sort must still keep all elements.
    stable_merge_sort(w, [](int, int) { return true; });
    std::sort(v.begin(), v.end());
    std::sort(w.begin(), w.end());
    for (size_t i = 0; i < v.size(); ++i) {
      ASSERT_EQ(v[i], static_cast<int>(i));
      ASSERT_EQ(w[i], static_cast<int>(i));
    }
  }
}

}  // namespace
}  // namespace tolvek_query::aggregate
