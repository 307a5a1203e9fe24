// Applying a stream of transaction reports to a large database value:
// through the connection's apply_item (decoding, naming check, the state's
// write lock, the basis watch) against applying the same transactions
// directly to the value. Each iteration is one report of 10 datoms on a
// 1,000,000-datom value whose indexes are built.
//
// BM_ReaderWaitDuringApply: what a reader of the connection's value waits
// while one large report (30,000 datoms) is applied to that value; the
// worst single copy of the value is reported as `worst_wait_us`. The
// reader copies the value every 20 us.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/indexes.h"
#include "peer/channel.h"
#include "peer/connection_state.h"
#include "peer/subscription.h"
#include "protocol/codec.h"
#include "tests/support/payload_writer.h"

namespace {

using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Value;

constexpr std::uint64_t kBaseDatoms = 1'000'000;
constexpr std::uint64_t kReports = 10'000;
constexpr std::uint64_t kPerReport = 10;
constexpr std::uint64_t kDoc = 62;  // :db/doc, a string attribute

tolvek_db::Db base_value() {
  std::vector<Datom> datoms;
  datoms.reserve(kBaseDatoms);
  auto tx = EntityId::tx_entity(1);
  for (std::uint64_t i = 0; i < kBaseDatoms; ++i) {
    datoms.push_back(
        {EntityId(1'000'000 + i), EntityId(kDoc), Value::Str("value " + std::to_string(i)), tx, true});
  }
  auto db = tolvek_db::Db::from_current_snapshot(1, {}, {}, {}, std::move(datoms));
  db.indexes();
  return db;
}

std::vector<Datom> report_datoms(std::uint64_t t) {
  std::vector<Datom> datoms;
  auto tx = EntityId::tx_entity(t);
  for (std::uint64_t j = 0; j < kPerReport; ++j) {
    datoms.push_back({EntityId(10'000'000 + t * kPerReport + j), EntityId(kDoc),
                      Value::Str("report " + std::to_string(t) + "/" + std::to_string(j)), tx, true});
  }
  return datoms;
}

const tolvek_db::Db& shared_base() {
  static const tolvek_db::Db db = base_value();
  return db;
}

void BM_ApplyReportsThroughConnection(benchmark::State& state) {
  std::vector<tolvek_protocol::pb::SubscribeItem> items;
  tolvek_core::KeywordInterner none;
  for (std::uint64_t t = 2; t < 2 + kReports; ++t) {
    auto datoms = report_datoms(t);
    tolvek_protocol::pb::SubscribeItem item;
    item.mutable_tx_report()->set_t(t);
    item.mutable_tx_report()->set_tx_instant(static_cast<std::int64_t>(t));
    item.mutable_tx_report()->set_datoms(tolvek_test::datoms_payload(datoms, none));
    items.push_back(std::move(item));
  }
  const auto& base = shared_base();
  auto client =
      tolvek_peer::make_client(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()), {});
  tolvek_peer::Inner inner(
      tolvek_peer::ConnectConfig::make("http://127.0.0.1:1", "db"), tolvek_runtime::Env(),
      tolvek_peer::PeerState{base.schema(), base.idents(), base.interner(), base}, 1, client, 0);
  std::size_t i = 0;
  for (auto _ : state) {
    auto applied = tolvek_peer::apply_item(inner, std::move(items[i++]));
    if (!applied.ok()) state.SkipWithError("apply failed");
  }
  benchmark::DoNotOptimize(inner.db().basis_t());
}
BENCHMARK(BM_ApplyReportsThroughConnection)->Iterations(kReports)->Unit(benchmark::kMicrosecond);

void BM_ApplyTransactionsDirectly(benchmark::State& state) {
  std::vector<std::vector<Datom>> txs;
  for (std::uint64_t t = 2; t < 2 + kReports; ++t) txs.push_back(report_datoms(t));
  tolvek_db::Db db = shared_base();
  std::uint64_t t = 2;
  for (auto _ : state) {
    db = db.with_transaction_at(t, static_cast<std::int64_t>(t), std::move(txs[t - 2]));
    ++t;
  }
  benchmark::DoNotOptimize(db.basis_t());
}
BENCHMARK(BM_ApplyTransactionsDirectly)->Iterations(kReports)->Unit(benchmark::kMicrosecond);

constexpr std::uint64_t kLargeReport = 30'000;
constexpr std::chrono::microseconds kReadEvery{20};

void BM_ReaderWaitDuringApply(benchmark::State& state) {
  std::vector<Datom> datoms;
  auto tx = EntityId::tx_entity(2);
  for (std::uint64_t j = 0; j < kLargeReport; ++j) {
    datoms.push_back({EntityId(20'000'000 + j), EntityId(kDoc),
                      Value::Str("large report " + std::to_string(j)), tx, true});
  }
  tolvek_core::KeywordInterner none;
  const std::string payload = tolvek_test::datoms_payload(datoms, none);
  const auto& base = shared_base();
  auto client =
      tolvek_peer::make_client(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()), {});
  using Clock = std::chrono::steady_clock;
  Clock::duration worst{};
  std::uint64_t reads = 0;
  for (auto _ : state) {
    tolvek_peer::Inner inner(
        tolvek_peer::ConnectConfig::make("http://127.0.0.1:1", "db"), tolvek_runtime::Env(),
        tolvek_peer::PeerState{base.schema(), base.idents(), base.interner(), base}, 1, client, 0);
    tolvek_protocol::pb::SubscribeItem item;
    item.mutable_tx_report()->set_t(2);
    item.mutable_tx_report()->set_tx_instant(2);
    item.mutable_tx_report()->set_datoms(payload);
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      reading.store(true);
      while (!done.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        tolvek_db::Db db = inner.db();
        worst = std::max(worst, Clock::now() - start);
        ++reads;
        benchmark::DoNotOptimize(db.basis_t());
        // Paced, so that the reader spends little of its time inside the
        // copy: a time slice the machine takes from it then rarely counts
        // as a wait.
        while (Clock::now() - start < kReadEvery) {
        }
      }
    });
    while (!reading.load()) std::this_thread::yield();
    const auto start = Clock::now();
    auto applied = tolvek_peer::apply_item(inner, std::move(item));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    done.store(true);
    reader.join();
    if (!applied.ok() || inner.db().basis_t() != 2) state.SkipWithError("apply failed");
  }
  state.counters["worst_wait_us"] = std::chrono::duration<double, std::micro>(worst).count();
  state.counters["reads"] =
      benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReaderWaitDuringApply)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
