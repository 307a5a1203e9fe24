// Read path of the PostgreSQL store: one pooled SELECT, the copy out of the
// binary result and the digest check. Needs a server: TOLVEK_TEST_PG names
// it (for example from `scripts/pg-cluster start DIR`, then `. DIR/env`);
// without it these benchmarks report an error and do nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include "runtime/async_runtime.h"
#include "runtime/cancel.h"
#include "store/postgres/handle.h"
#include "store/postgres/pool.h"
#include "store/postgres_store.h"

namespace tolvek_store {
namespace {

struct Server {
  std::optional<PostgresBlobStore> store;
  BlobId small = digest(as_bytes(""));
  BlobId large = digest(as_bytes(""));
  std::string error;
};

// Writes one blob through a plain libpq connection (the store never writes).
bool put(PGconn* conn, const std::string& bytes, BlobId* id) {
  *id = digest(as_bytes(bytes));
  const char* values[] = {id->hex().c_str(), bytes.data()};
  const int lengths[] = {0, static_cast<int>(bytes.size())};
  const int formats[] = {0, 1};
  PgResultHandle r(PQexecParams(conn,
                                "INSERT INTO tolvek_blobs (id, data) VALUES ($1, $2) "
                                "ON CONFLICT (id) DO UPDATE SET data = EXCLUDED.data",
                                2, nullptr, values, lengths, formats, 0));
  return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
}

Server& server() {
  static Server* s = [] {
    auto* out = new Server;
    const char* conninfo = std::getenv("TOLVEK_TEST_PG");
    if (conninfo == nullptr) {
      out->error = "TOLVEK_TEST_PG is not set";
      return out;
    }
    PgConnHandle conn(PQconnectdb(conninfo));
    if (PQstatus(conn.get()) != CONNECTION_OK || !put(conn.get(), std::string(4096, 's'), &out->small) ||
        !put(conn.get(), std::string(1 << 20, 'l'), &out->large)) {
      out->error = "cannot write the benchmark blobs";
      return out;
    }
    auto opened =
        tolvek_runtime::spawn_async(PostgresBlobStore::async_connect_existing(conninfo, {.max_size = 8}))
            .join();
    if (!opened.ok()) {
      out->error = "opening the store was cancelled";
      return out;
    }
    auto store = std::move(opened).value();
    if (!store.ok()) {
      out->error = store.error().display();
      return out;
    }
    out->store.emplace(std::move(store).value());
    return out;
  }();
  return *s;
}

// One read awaited: spawned as a task and joined from the benchmark's
// thread.
void BM_PostgresGet(benchmark::State& state) {
  Server& s = server();
  if (!s.store) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const BlobId& id = state.range(0) == 0 ? s.small : s.large;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto joined = tolvek_runtime::spawn_async(s.store->async_get(id)).join();
    if (!joined.ok()) {
      state.SkipWithError("get cancelled");
      return;
    }
    auto got = std::move(joined).value();
    if (!got.ok() || !got->has_value()) {
      state.SkipWithError("get failed");
      return;
    }
    bytes += static_cast<std::int64_t>((*got)->size());
  }
  state.SetBytesProcessed(bytes);
}
// 0: a 4 KiB blob, 1: a 1 MiB blob; several threads share one pool of 8.
BENCHMARK(BM_PostgresGet)->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

// 100 awaitable reads of a 4 KiB blob at once over the pool of 8; the
// figure is per read.
void BM_PostgresAsyncGet100(benchmark::State& state) {
  Server& s = server();
  if (!s.store) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<tolvek_runtime::TaskHandle<StoreBytesResult>> tasks;
  for (auto _ : state) {
    tasks.clear();
    for (int i = 0; i < 100; ++i) tasks.push_back(tolvek_runtime::spawn_async(s.store->async_get(s.small)));
    for (auto& t : tasks) {
      auto got = t.join();
      if (!got.ok() || !got->ok()) {
        state.SkipWithError("get failed");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PostgresAsyncGet100)->UseRealTime();

// Memory per pending awaitable read: reads queued for the permits of a pool
// whose one connection is held, measured as the growth of the heap in use.
void BM_PostgresAsyncGetPendingMemory(benchmark::State& state) {
  Server& s = server();
  if (!s.store) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto pool = PostgresBlobStore::create_pool(std::getenv("TOLVEK_TEST_PG"), {.max_size = 1});
  if (!pool.ok()) {
    state.SkipWithError("pool failed");
    return;
  }
  PostgresBlobStore store(*pool);
  constexpr int kPending = 2000;
  double kb = 0;
  for (auto _ : state) {
    auto joined = tolvek_runtime::spawn_async(store.pool()->async_get()).join();
    if (!joined.ok()) {
      state.SkipWithError("connect cancelled");
      return;
    }
    auto held = std::move(joined).value();
    if (!held.ok()) {
      state.SkipWithError("connect failed");
      return;
    }
    const std::size_t before = mallinfo2().uordblks;
    std::vector<tolvek_runtime::TaskHandle<StoreBytesResult>> tasks;
    for (int i = 0; i < kPending; ++i) tasks.push_back(tolvek_runtime::spawn_async(store.async_get(s.small)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all queued
    kb = static_cast<double>(mallinfo2().uordblks - before) / 1024.0 / kPending;
    for (auto& t : tasks) t.cancel();
    for (auto& t : tasks) (void)t.join();
  }
  state.counters["KB_per_pending_get"] = kb;
}
BENCHMARK(BM_PostgresAsyncGetPendingMemory)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tolvek_store
