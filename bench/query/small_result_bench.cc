// Whole runs with small results, where the fixed and per-row costs of
// projection, de-duplication, sorting and rendering weigh as much as the
// index work: the shared workload at 20,576 entities (102,880 datoms) with
// :b/group (eight groups, in AVET) picking 2,572 entities.
//
//   lookup      [?e :b/group 3]: the 2,572 entity ids, as a relation of
//               one-element rows and as a collection ([?e ...])
//   2-way join  ... [?e :b/name ?n]: each id with its name
//   3-way join  ... [?e :b/age ?a]: name and age (no id: the projection
//               is no longer in row order)
//   4-way join  ... [?e :b/score ?s]: name, age and score
//
// Queries are parsed once, outside the timed loop; per_row is the time per
// result row.
#include <benchmark/benchmark.h>

#include <vector>

#include "run_query.h"
#include "workload.h"

namespace tolvek_query {
namespace {

using namespace bench;  // NOLINT: the shared workload and EDN builders

constexpr int kGroups = 8, kPerGroup = 2'572;

const tolvek_db::Db& db() {
  static const tolvek_db::Db value = [] {
    Workload w;
    w.entities = kGroups * kPerGroup;
    w.groups = kGroups;
    w.indexed = true;
    return make_workload_db(w);
  }();
  return value;
}

void run_query(benchmark::State& state, const Edn& query) {
  bench::run_query(state, db(), query, {}, {.per_row = true});
}

Edn in_group() { return vec({sym("?e"), kw("b/group"), Edn::Long(3)}); }
Edn attr(const char* name, const char* var) { return vec({sym("?e"), kw(name), sym(var)}); }

void BM_SmallLookup(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?e"), kw("where"), in_group()}));
}
BENCHMARK(BM_SmallLookup)->Unit(benchmark::kMicrosecond);

void BM_SmallLookupCollection(benchmark::State& state) {
  run_query(state, vec({kw("find"), vec({sym("?e"), sym("...")}), kw("where"), in_group()}));
}
BENCHMARK(BM_SmallLookupCollection)->Unit(benchmark::kMicrosecond);

void BM_SmallTwoWayJoin(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?e"), sym("?n"), kw("where"), in_group(), attr("b/name", "?n")}));
}
BENCHMARK(BM_SmallTwoWayJoin)->Unit(benchmark::kMicrosecond);

void BM_SmallThreeWayJoin(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?n"), sym("?a"), kw("where"), in_group(), attr("b/name", "?n"),
                        attr("b/age", "?a")}));
}
BENCHMARK(BM_SmallThreeWayJoin)->Unit(benchmark::kMicrosecond);

void BM_SmallFourWayJoin(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?n"), sym("?a"), sym("?s"), kw("where"), in_group(),
                        attr("b/name", "?n"), attr("b/age", "?a"), attr("b/score", "?s")}));
}
BENCHMARK(BM_SmallFourWayJoin)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvek_query
