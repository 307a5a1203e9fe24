// Costs of the runtime's hot operations: spawning and joining a task, an
// uncontended semaphore round trip, and a watch send.
#include <benchmark/benchmark.h>

#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/watch.h"

namespace tolvek_runtime {
namespace {

void BM_SpawnJoin(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(spawn([] { return 1; }).join());
}
BENCHMARK(BM_SpawnJoin);

void BM_SemaphoreAcquireRelease(benchmark::State& state) {
  Semaphore sem(1);
  CancelToken token;
  for (auto _ : state) {
    auto p = sem.acquire(token);
    benchmark::DoNotOptimize(p.ok());
  }
}
BENCHMARK(BM_SemaphoreAcquireRelease);

void BM_CancellableAcquireRelease(benchmark::State& state) {
  Semaphore sem(1);
  CancelSource source;
  for (auto _ : state) {
    auto p = sem.acquire(source.token());
    benchmark::DoNotOptimize(p.ok());
  }
}
BENCHMARK(BM_CancellableAcquireRelease);

void BM_WatchSend(benchmark::State& state) {
  auto [tx, rx] = make_watch<std::uint64_t>(0);
  std::uint64_t b = 0;
  for (auto _ : state) tx.send(++b);
  benchmark::DoNotOptimize(rx.get());
}
BENCHMARK(BM_WatchSend);

}  // namespace
}  // namespace tolvek_runtime
