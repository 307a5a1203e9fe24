// The remote backend's fixed cost per call (spawned on the runtime and
// joined) against a loopback peer server that answers at once; throughput
// with 100 callers at once (100 tasks); heap bytes per pending call.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <vector>

#include "client/remote/remote_peer.h"
#include "runtime/async_runtime.h"
#include "tests/support/callback_server.h"
#include "tests/support/messages.h"
#include "tests/support/payload_writer.h"

namespace {

using tolvek_client::ClientView;
using tolvek_client::RemotePeer;
using tolvek_edn::Edn;
using tolvek_runtime::spawn_async;

// Blocks the calling thread until the connection is up, so the benchmarks call it ahead of their
// timed loops and the connection cost stays out of the figures.
RemotePeer connect_to(const tolvek_test::CallbackServer& server) {
  // Two results are unwrapped here: the first value() takes the task's outcome from join, the
  // second the connection result that the task produced.
  return spawn_async(
             RemotePeer::async_connect("http://" + server.endpoint(), "db", std::nullopt, std::nullopt))
      .join()
      .value()
      .value();
}

tolvek_test::CallbackServer& stats_server() {
  // Started by the first benchmark that asks for it and never deleted, so later callers reuse the
  // same server and no destructor runs at exit.
  static auto* server = new tolvek_test::CallbackServer(tolvek_test::msg::db_stats(7, 100, 20, 5));
  return *server;
}

tolvek_test::CallbackServer& query_server() {
  static auto* server = [] {
    std::vector<Edn> rows;
    for (int i = 0; i < 10; ++i) rows.push_back(Edn::Vector({Edn::Long(i), Edn::Str("row")}));
    return new tolvek_test::CallbackServer(
        tolvek_test::msg::query_chunk(1, tolvek_test::edn_payload(Edn::Vector(std::move(rows))), true));
  }();
  return *server;
}

const Edn& query() {
  static const Edn q = Edn::Vector({Edn::keyword("find"), Edn::Symbol("?e")});
  return q;
}

void BM_StatsAwaitable(benchmark::State& state) {
  const RemotePeer peer = connect_to(stats_server());
  for (auto _ : state)
    benchmark::DoNotOptimize(spawn_async(peer.backend()->async_stats(ClientView::current())).join().value());
}
// The bench thread sleeps in join while the runtime does the work, so wall time is reported; this
// thread's CPU time would miss the wait.
BENCHMARK(BM_StatsAwaitable)->UseRealTime();

void BM_Query10Awaitable(benchmark::State& state) {
  const RemotePeer peer = connect_to(query_server());
  for (auto _ : state)
    benchmark::DoNotOptimize(
        spawn_async(peer.backend()->async_query(ClientView::current(), query(), {}, std::nullopt, nullptr))
            .join()
            .value());
}
BENCHMARK(BM_Query10Awaitable)->UseRealTime();

constexpr int kCallers = 100;
constexpr int kCallsEach = 20;

// The backend is taken by value so that the coroutine frame keeps it alive across each suspension.
asio::awaitable<int> stats_in_turn(std::shared_ptr<const tolvek_client::RemoteDbBackend> backend) {
  int ok = 0;
  for (int i = 0; i < kCallsEach; ++i) {
    auto call = backend->async_stats(ClientView::current());
    auto r = co_await std::move(call);
    ok += r.ok() ? 1 : 0;
  }
  co_return ok;
}

// 100 tasks, each making its stats calls one after another.
void BM_Stats100TasksAwaitable(benchmark::State& state) {
  const RemotePeer peer = connect_to(stats_server());
  for (auto _ : state) {
    std::vector<tolvek_runtime::TaskHandle<int>> tasks;
    // All 100 tasks are spawned before the first join; joining inside this loop would run the
    // callers one at a time.
    for (int c = 0; c < kCallers; ++c) tasks.push_back(spawn_async(stats_in_turn(peer.backend())));
    for (auto& t : tasks) (void)t.join().value();
  }
  // One iteration makes 100 * 20 = 2,000 calls, so items per second reads as calls per second.
  state.SetItemsProcessed(state.iterations() * kCallers * kCallsEach);
}
BENCHMARK(BM_Stats100TasksAwaitable)->UseRealTime();

// Heap bytes per awaitable stats call pending on a server that holds it:
// task, coroutine frames, call state and gRPC's call, measured with
// mallinfo2 around 2,000 of them.
void BM_PendingStatsMemory(benchmark::State& state) {
  constexpr int kCalls = 2000;
  tolvek_test::CallbackServer holding;
  const RemotePeer peer = connect_to(holding);
  double bytes = 0;
  for (auto _ : state) {
    std::vector<tolvek_runtime::TaskHandle<tolvek_client::ClientResult<tolvek_client::DbStats>>> tasks;
    tasks.reserve(kCalls);
    // The count carries over between iterations, so the wait below is relative to it: a second
    // round starting at 2,000 waits for 4,000.
    const int started = holding.started();
    // Read after reserve, so the vector's own buffer is not charged to the calls.
    const auto before = mallinfo2().uordblks;
    for (int i = 0; i < kCalls; ++i)
      tasks.push_back(spawn_async(peer.backend()->async_stats(ClientView::current())));
    while (holding.started() < started + kCalls) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto after = mallinfo2().uordblks;
    // Overwritten in each iteration, so the counter shows the last one. Growth of 20,480,000 bytes
    // gives 10,240 per call, reported as 10 KB.
    bytes = static_cast<double>(after - before) / kCalls;
    // The server holds its answers, so the tasks are cancelled first; a join without that would
    // keep waiting.
    for (auto& t : tasks) t.cancel();
    for (auto& t : tasks) (void)t.join();
  }
  state.counters["KB_per_call"] = bytes / 1024;
}
BENCHMARK(BM_PendingStatsMemory)->Iterations(3)->UseRealTime();

}  // namespace
