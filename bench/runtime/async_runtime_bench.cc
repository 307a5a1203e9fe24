// Costs of the asynchronous runtime: a spawned trivial task awaited to its
// end, and the memory a suspended coroutine holds (reported as the counter
// bytes_per_sleep).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <vector>

#include "runtime/async_runtime.h"
#include "runtime/async_sleep.h"
#include "runtime/manual_clock.h"

namespace tolvek_runtime {
namespace {

asio::awaitable<int> trivial() { co_return 1; }

// Spawned from a thread outside the runtime and joined synchronously: the
// bridge code not yet on coroutines uses.
void BM_AsyncSpawnJoin(benchmark::State& state) {
  AsyncRuntime& rt = AsyncRuntime::global();
  for (auto _ : state) benchmark::DoNotOptimize(*rt.spawn(trivial()).join());
}
BENCHMARK(BM_AsyncSpawnJoin)->UseRealTime();

// The same from a coroutine: spawn and join_async, no thread blocks.
asio::awaitable<int> spawn_and_await(AsyncRuntime& rt, int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) sum += *co_await rt.spawn(trivial()).join_async();
  co_return sum;
}

void BM_AsyncSpawnAwaitFromCoroutine(benchmark::State& state) {
  AsyncRuntime& rt = AsyncRuntime::global();
  constexpr int kBatch = 1000;
  for (auto _ : state) benchmark::DoNotOptimize(*rt.spawn(spawn_and_await(rt, kBatch)).join());
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsyncSpawnAwaitFromCoroutine)->UseRealTime();

asio::awaitable<void> sleep_long(ManualClock& clock) {
  co_await async_sleep_for(std::chrono::hours(1), clock);
}

// Heap bytes per task suspended on a sleep: frames, task state, waiter and
// timer, measured with mallinfo2 around 10,000 of them.
void BM_SuspendedSleepMemory(benchmark::State& state) {
  constexpr int kTasks = 10'000;
  AsyncRuntime rt({.worker_threads = 2, .blocking_threads = 1});
  double bytes = 0;
  for (auto _ : state) {
    ManualClock clock;
    std::vector<TaskHandle<void>> tasks;
    tasks.reserve(kTasks);
    const auto before = mallinfo2().uordblks;
    for (int i = 0; i < kTasks; ++i) tasks.push_back(rt.spawn(sleep_long(clock)));
    clock.wait_for_timers(kTasks);
    const auto after = mallinfo2().uordblks;
    bytes = static_cast<double>(after - before) / kTasks;
    for (auto& t : tasks) t.cancel();
    for (auto& t : tasks) (void)t.join();
  }
  state.counters["bytes_per_sleep"] = bytes;
}
BENCHMARK(BM_SuspendedSleepMemory)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tolvek_runtime
