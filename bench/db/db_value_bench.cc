// Database value benchmarks: building the four indexes of a large value,
// scanning them, their memory, and applying small transactions one by one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/datom.h"
#include "core/schema.h"
#include "db/database.h"
#include "db/indexes.h"
#include "db/planner_stats.h"

namespace {

using tolvek_core::Attribute;
using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Index;
using tolvek_core::Schema;
using tolvek_core::Value;
using tolvek_core::ValueType;
using tolvek_db::Db;
using tolvek_db::DbView;

constexpr size_t kDatoms = 1'000'000;
constexpr uint64_t kAttrsPerEntity = 8;

Schema bench_schema() {
  Schema s;
  auto put = [&](uint64_t id, ValueType t, bool indexed, bool unique) {
    Attribute a;
    a.id = EntityId(id);
    a.value_type = t;
    a.indexed = indexed;
    if (unique) a.unique = tolvek_core::Unique::Identity;
    s.insert(a);
  };
  put(100, ValueType::Str, false, true);   // unique name
  put(101, ValueType::Long, true, false);  // indexed number
  put(102, ValueType::Ref, false, false);  // reference
  put(103, ValueType::Str, false, false);
  put(104, ValueType::Long, false, false);
  put(105, ValueType::Instant, false, false);
  put(106, ValueType::Keyword, false, false);
  put(107, ValueType::Double, false, false);
  return s;
}

Value value_for(uint64_t a, uint64_t e, uint64_t salt) {
  switch (a) {
    case 100:
      return Value::Str("user-" + std::to_string(e) + "-" + std::to_string(salt));
    case 101:
      return Value::Long(static_cast<int64_t>((e * 7919 + salt) % 100000));
    case 102:
      return Value::Ref(EntityId(1 + (e * 31 + salt) % 100000));
    case 103:
      return Value::Str("text " + std::to_string(e % 1000));
    case 104:
      return Value::Long(static_cast<int64_t>(e + salt));
    case 105:
      return Value::Instant(1'700'000'000'000 + static_cast<int64_t>(e));
    case 106:
      return Value::Keyword(e % 50);
    default:
      return Value::Double(static_cast<double>(e) * 0.5);
  }
}

// 1,000,000 datoms: 125,000 entities with 8 attributes each, spread over
// 1,000 transactions in entity order (as a snapshot's EAVT scan yields them
// when `shuffled` is false; in random order otherwise).
std::vector<Datom> bench_datoms(bool shuffled) {
  std::vector<Datom> out;
  out.reserve(kDatoms);
  for (uint64_t i = 0; out.size() < kDatoms; ++i) {
    const uint64_t e = 1 + i / kAttrsPerEntity, a = 100 + i % kAttrsPerEntity;
    out.push_back(
        Datom{EntityId(e), EntityId(a), value_for(a, e, 0), EntityId::tx_entity(1 + e / 125), true});
  }
  if (shuffled) std::shuffle(out.begin(), out.end(), std::mt19937(7));
  return out;
}

const Db& snapshot(bool shuffled) {
  static const Db sorted = Db::from_current_snapshot(1000, bench_schema(), tolvek_db::Idents(),
                                                     tolvek_core::KeywordInterner(), bench_datoms(false));
  static const Db random = Db::from_current_snapshot(1000, bench_schema(), tolvek_db::Idents(),
                                                     tolvek_core::KeywordInterner(), bench_datoms(true));
  return shuffled ? random : sorted;
}

// Building the four current-state indexes (each iteration gets empty cells).
void BM_BuildIndexes(benchmark::State& state) {
  const Db& db = snapshot(state.range(0) != 0);
  for (auto _ : state) {
    const Db fresh = db.history().with_view(DbView::Current());
    benchmark::DoNotOptimize(fresh.indexes()[0].size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDatoms));
  state.SetLabel(state.range(0) ? "random order" : "EAVT order");
}
BENCHMARK(BM_BuildIndexes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildHistory(benchmark::State& state) {
  const Db& db = snapshot(false);
  for (auto _ : state) {
    const Db fresh = db.history();
    benchmark::DoNotOptimize(fresh.indexes()[0].size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDatoms));
}
BENCHMARK(BM_BuildHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

// Full EAVT scan, and the AEVT run of one attribute.
void BM_PrefixScan(benchmark::State& state) {
  const Db& db = snapshot(false);
  const Index index = state.range(0) == 0 ? Index::Eavt : Index::Aevt;
  const std::string prefix =
      index == Index::Eavt ? "" : tolvek_db::key_prefix(Index::Aevt, std::nullopt, EntityId(104), nullptr);
  db.indexes();
  int64_t n = 0;
  for (auto _ : state) {
    for (auto e : db.datoms_prefix(index, prefix)) {
      benchmark::DoNotOptimize(e.value.get());
      ++n;
    }
  }
  state.SetItemsProcessed(n);
  state.SetLabel(index == Index::Eavt ? "whole EAVT" : "one attribute in AEVT");
}
BENCHMARK(BM_PrefixScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Memory of the four maps' nodes (keys inline, shared datom pointers), per
// datom, plus the datom objects themselves.
void BM_IndexMemory(benchmark::State& state) {
  const Db& db = snapshot(false);
  const auto& maps = db.indexes();
  for (auto _ : state) benchmark::DoNotOptimize(maps[0].size());
  size_t bytes = 0;
  for (const auto& m : maps) bytes += m.memory_bytes();
  state.counters["map_bytes_per_datom"] = static_cast<double>(bytes) / kDatoms;
  state.counters["eavt_bytes_per_datom"] = static_cast<double>(maps[0].memory_bytes()) / kDatoms;
  state.counters["datom_object_bytes"] = sizeof(Datom);
  state.counters["entries"] =
      static_cast<double>(maps[0].size() + maps[1].size() + maps[2].size() + maps[3].size());
}
BENCHMARK(BM_IndexMemory)->Iterations(1);

// 10,000 transactions of 10 datoms (new entities, updates and retractions)
// applied one by one to the 1,000,000-datom value whose indexes and planner
// statistics are built; each new value gets both carried over.
void BM_ApplyTransactions(benchmark::State& state) {
  const bool with_stats = state.range(0) != 0;
  // A value of its own, so that statistics are built only when asked for.
  const Db base = snapshot(false).history().with_view(DbView::Current());
  base.indexes();
  if (with_stats) base.planner_stats();
  constexpr int kTxs = 10'000;
  std::vector<std::vector<Datom>> txs;
  txs.reserve(kTxs);
  std::mt19937 rng(3);
  for (int i = 0; i < kTxs; ++i) {
    const uint64_t t = 1001 + i;
    const EntityId tx = EntityId::tx_entity(t);
    std::vector<Datom> d;
    const uint64_t fresh = 200'000 + i;
    for (uint64_t a = 100; a < 106; ++a)
      d.push_back(Datom{EntityId(fresh), EntityId(a), value_for(a, fresh, 0), tx, true});
    const uint64_t old = 1 + rng() % 125'000;
    d.push_back(Datom{EntityId(old), EntityId(104), value_for(104, old, 0), tx, false});
    d.push_back(Datom{EntityId(old), EntityId(104), value_for(104, old, t), tx, true});
    d.push_back(Datom{EntityId(old), EntityId(102), value_for(102, old, t), tx, true});
    d.push_back(Datom{EntityId(old), EntityId(101), value_for(101, old, t), tx, true});
    txs.push_back(std::move(d));
  }
  for (auto _ : state) {
    Db db = base;
    for (int i = 0; i < kTxs; ++i) {
      db = db.with_transaction_at(1001 + i, 1'800'000'000'000 + i, txs[i]);
      if (with_stats) benchmark::DoNotOptimize(db.planner_stats().total_datoms);  // as a query would
    }
    if (!db.indexes_built()) state.SkipWithError("indexes were not carried over");
  }
  state.SetItemsProcessed(state.iterations() * kTxs);
  state.SetLabel(with_stats ? "indexes and planner statistics" : "indexes only");
}
BENCHMARK(BM_ApplyTransactions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
