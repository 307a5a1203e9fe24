// Executor benchmarks that grow with the data: the shared workload at
// 100,000 and 1,000,000 datoms (20,000 and 200,000 entities, :b/age and
// :b/group indexed, eight groups, plus five chains of 30 :b/next links).
//
//   join through a bound entity  [?e :b/group 3] [?e :b/score ?s]: AVET
//                                finds each ?e, then one EAVT lookup per row
//                                (2,500 / 25,000 rows); per_row is the time
//                                per output row
//   range over an indexed long   [?e :b/age ?a] [(>= ?a 50)]: half of the
//                                entities pass; entries_per_s counts the index
//                                entries visited
//   function over each row       [?e :b/age ?a] [(+ ?a 1) ?b]: one call and
//                                one bound result per entity
//   recursive reachability       every (?a ?b) pair along five chains of 30
//                                links (2,325 rows), tabled rule
//   memory per datom             heap bytes of the value (log, datoms and
//                                the four indexes) per datom, at 1,000,000
//
// Times are CPU times: the machines these run on are shared.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <vector>

#include "db/indexes.h"
#include "run_where.h"
#include "workload.h"

namespace tolvek_query {
namespace {

using namespace bench;  // NOLINT: the shared workload and EDN builders

Workload scaled(int64_t datoms) {
  Workload w;
  w.entities = static_cast<int>(datoms / 5);
  w.indexed = true;
  w.groups = 8;
  w.chains = 5;
  w.chain_links = 30;
  return w;
}

const tolvek_db::Db& db(int64_t datoms) {
  static std::map<int64_t, std::unique_ptr<const tolvek_db::Db>> dbs;
  auto& slot = dbs[datoms];
  if (!slot) slot = std::make_unique<const tolvek_db::Db>(make_workload_db(scaled(datoms)));
  return *slot;
}

// The shared loop, plus the time per output row and the index entries
// visited per second.
void run_query(benchmark::State& state, const Edn& query, const Edn* rules = nullptr) {
  run_where(state, db(state.range(0)), query, rules);
  using C = benchmark::Counter;
  const double rows = state.counters["rows"], visited = state.counters["visited"];
  state.counters["per_row"] = C(rows, C::kIsIterationInvariantRate | C::kInvert);
  state.counters["entries_per_s"] = C(visited, C::kIsIterationInvariantRate);
}

void BM_JoinThroughBoundEntity(benchmark::State& state) {
  run_query(state,
            vec({kw("find"), sym("?e"), sym("?s"), kw("where"), vec({sym("?e"), kw("b/group"), Edn::Long(3)}),
                 vec({sym("?e"), kw("b/score"), sym("?s")})}));
}
BENCHMARK(BM_JoinThroughBoundEntity)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_RangeOverIndexedLong(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?e"), kw("where"), vec({sym("?e"), kw("b/age"), sym("?a")}),
                        vec({lst({sym(">="), sym("?a"), Edn::Long(50)})})}));
}
BENCHMARK(BM_RangeOverIndexedLong)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_FunctionOverIndexedLong(benchmark::State& state) {
  run_query(state,
            vec({kw("find"), sym("?e"), sym("?b"), kw("where"), vec({sym("?e"), kw("b/age"), sym("?a")}),
                 vec({lst({sym("+"), sym("?a"), Edn::Long(1)}), sym("?b")})}));
}
BENCHMARK(BM_FunctionOverIndexedLong)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_ReachabilityFiveChains(benchmark::State& state) {
  const Edn rules = vec({
      vec({lst({sym("reach"), sym("?a"), sym("?b")}), vec({sym("?a"), kw("b/next"), sym("?b")})}),
      vec({lst({sym("reach"), sym("?a"), sym("?b")}), vec({sym("?a"), kw("b/next"), sym("?m")}),
           lst({sym("reach"), sym("?m"), sym("?b")})}),
  });
  run_query(state,
            vec({kw("find"), sym("?a"), sym("?b"), kw("in"), sym("$"), sym("%"), kw("where"),
                 lst({sym("reach"), sym("?a"), sym("?b")})}),
            &rules);
}
// Rule evaluation runs on a helper thread with a deep stack: count the
// process's CPU time, not the waiting caller's.
BENCHMARK(BM_ReachabilityFiveChains)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// Heap bytes held by the value once its indexes are built (log, datom
// objects, value buffers, the four maps), per datom; planner statistics
// are not counted.
void BM_MemoryPerDatom(benchmark::State& state) {
  const int64_t datoms = state.range(0);
  Workload w = scaled(datoms);
  w.chains = 0;
  size_t bytes = 0, count = 0;
  const tolvek_db::Db& shape = db(100'000);  // schema and idents of the workload
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    {
      using tolvek_core::EntityId;
      using tolvek_core::Value;
      // make_workload_db also builds statistics; build the value alone.
      std::vector<tolvek_core::Datom> log;
      log.reserve(static_cast<size_t>(datoms));
      const EntityId tx = EntityId::tx_entity(1);
      const auto n = static_cast<uint64_t>(w.entities);
      for (uint64_t i = 0; i < n; ++i) {
        const EntityId e(10'000 + i);
        const auto li = static_cast<int64_t>(i);
        log.push_back({e, EntityId(kName), Value::Str("n" + std::to_string(i)), tx, true});
        log.push_back({e, EntityId(kAge), Value::Long(li % 100), tx, true});
        log.push_back({e, EntityId(kScore), Value::Long(li * 7 % 1000), tx, true});
        log.push_back({e, EntityId(kGroup), Value::Long(li % w.groups), tx, true});
        log.push_back({e, EntityId(kFriend), Value::Ref(EntityId(10'000 + (i + 1) % n)), tx, true});
      }
      auto value = tolvek_db::Db::from_current_snapshot(1, shape.schema(), shape.idents(),
                                                        tolvek_core::KeywordInterner(), std::move(log));
      value.indexes();
      bytes = mallinfo2().uordblks - before;
      count = static_cast<size_t>(datoms);
      benchmark::DoNotOptimize(value);
    }
  }
  state.counters["bytes_per_datom"] = static_cast<double>(bytes) / static_cast<double>(count);
}
BENCHMARK(BM_MemoryPerDatom)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvek_query
