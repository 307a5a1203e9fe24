// sort_dedup over row sets that bind the same two slots in every row, the
// shape a clause leaves: keys that pack into one word (radix sort) and keys
// that do not (comparison of the key arrays), below and above the size
// from which the set is rebuilt from its keys rather than moved into order.
// Each iteration sorts a fresh copy of the same rows, about half of them
// duplicates (the copy is part of the time).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "query/exec/row.h"

namespace tolvek_query {
namespace {

using tolvek_core::EntityId;
using tolvek_core::Value;

// `n` rows of width 3 binding slots 0 and 2 (slot 1 never), in random order.
RowSet make_rows(size_t n, bool wide) {
  std::mt19937_64 gen(42);
  RowSet rows(3);
  rows.reserve(n);
  const uint64_t distinct = n - n / 3;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t k = gen() % distinct;
    rows.add_unbound();
    if (wide) {
      // Spans of 62 bits in each slot: more than one word together.
      rows.set(i, 0, Value::Instant(static_cast<int64_t>((k % 4) << 60) + static_cast<int64_t>(k)));
      rows.set(i, 2, Value::Ref(EntityId(((k % 3) << 61) | k)));
    } else {
      rows.set(i, 0, Value::Long(static_cast<int64_t>(k % 1000) - 500));
      rows.set(i, 2, Value::Ref(EntityId(100'000 + k)));
    }
  }
  return rows;
}

void BM_SortDedupUniformRows(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const bool wide = state.range(1) != 0;
  const RowSet input = make_rows(n, wide);
  size_t left = 0;
  for (auto _ : state) {
    RowSet rows = input;
    exec::sort_dedup(rows);
    left = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows_left"] = static_cast<double>(left);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_SortDedupUniformRows)
    ->ArgNames({"rows", "wide"})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({200'000, 0})
    ->Args({200'000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvek_query
