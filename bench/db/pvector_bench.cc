// Growing the recorded log: one element at a time (a transaction's datoms
// pushed singly) and in batches, with shared-pointer elements like datoms.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "db/pvector.h"

namespace tolvek_db {
namespace {

void BM_PVectorPushBack(benchmark::State& state) {
  auto datom = std::make_shared<const int>(1);
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    PVector<std::shared_ptr<const int>> v;
    // Each push yields a new vector that replaces the previous one, so the figure includes
    // dropping the old version. All elements share one pointee, which leaves reference counting
    // but no allocation per element.
    for (size_t i = 0; i < n; ++i) v = v.push_back(datom);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_PVectorPushBack)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_PVectorAppendBatches(benchmark::State& state) {
  const std::vector<std::shared_ptr<const int>> batch(static_cast<size_t>(state.range(0)),
                                                      std::make_shared<const int>(1));
  // The loop stops at the first size not below this total. Both registered batch sizes divide it,
  // so 100,000 appends of 10 or a single append of 1,000,000 end exactly there, matching the item
  // count below. A batch of 300,000 would end at 1,200,000, and a batch of 0 would never end.
  const size_t total = 1'000'000;
  for (auto _ : state) {
    PVector<std::shared_ptr<const int>> v;
    while (v.size() < total) v = v.append(batch.begin(), batch.end());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_PVectorAppendBatches)->Arg(10)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_PVectorIterate(benchmark::State& state) {
  std::vector<int> src(1'000'000, 3);
  // Built once outside the timing, with plain ints, so only the walk is measured.
  const PVector<int> v = PVector<int>().append(src.begin(), src.end());
  for (auto _ : state) {
    long sum = 0;
    for (int x : v) sum += x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_PVectorIterate)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvek_db
