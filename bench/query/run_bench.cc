// End-to-end query runs (input binding, evaluation, projection, grouping,
// rendering, shaping) over a 100,000-datom database: 20,000 entities with
// five attributes each. Queries are parsed once, outside the timed loop.
//
//   single pattern   one entity by a unique name
//   3-way join       400 entities of one group, name and age of each
//   aggregate        average score and count per group (50 groups of 400)
//   aggregate :with  sum of ages kept apart per entity
//   render 20k rows  every entity with its name, no aggregate
//   coll input       1,000 names bound from a collection input
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "run_query.h"
#include "workload.h"

namespace tolvek_query {
namespace {

using namespace bench;  // NOLINT: the shared workload and EDN builders

tolvek_db::Db make_db() { return make_workload_db(false); }

const tolvek_db::Db& db() {
  static const tolvek_db::Db value = make_db();
  return value;
}

void run_query(benchmark::State& state, const Edn& query, std::vector<Edn> args = {}) {
  bench::run_query(state, db(), query, std::move(args));
}

void BM_RunSinglePatternLookup(benchmark::State& state) {
  run_query(state,
            vec({kw("find"), sym("?e"), kw("where"), vec({sym("?e"), kw("b/name"), Edn::Str("n12345")})}));
}
BENCHMARK(BM_RunSinglePatternLookup);

void BM_RunThreeWayJoin(benchmark::State& state) {
  run_query(state,
            vec({kw("find"), sym("?n"), sym("?a"), kw("where"), vec({sym("?e"), kw("b/group"), Edn::Long(7)}),
                 vec({sym("?e"), kw("b/name"), sym("?n")}), vec({sym("?e"), kw("b/age"), sym("?a")})}));
}
BENCHMARK(BM_RunThreeWayJoin)->Unit(benchmark::kMicrosecond);

void BM_RunAggregatePerGroup(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?g"), lst({sym("avg"), sym("?s")}), lst({sym("count"), sym("?e")}),
                        kw("where"), vec({sym("?e"), kw("b/group"), sym("?g")}),
                        vec({sym("?e"), kw("b/score"), sym("?s")})}));
}
BENCHMARK(BM_RunAggregatePerGroup)->Unit(benchmark::kMillisecond);

void BM_RunAggregateWith(benchmark::State& state) {
  run_query(state, vec({kw("find"), lst({sym("sum"), sym("?a")}), sym("."), kw("with"), sym("?e"),
                        kw("where"), vec({sym("?e"), kw("b/age"), sym("?a")})}));
}
BENCHMARK(BM_RunAggregateWith)->Unit(benchmark::kMillisecond);

void BM_RunRenderAllNames(benchmark::State& state) {
  run_query(state,
            vec({kw("find"), sym("?e"), sym("?n"), kw("where"), vec({sym("?e"), kw("b/name"), sym("?n")})}));
}
BENCHMARK(BM_RunRenderAllNames)->Unit(benchmark::kMillisecond);

void BM_RunCollectionInput(benchmark::State& state) {
  std::vector<Edn> names;
  for (int i = 0; i < 1000; ++i) names.push_back(Edn::Str("n" + std::to_string(i * 13)));
  run_query(state,
            vec({kw("find"), sym("?e"), kw("in"), sym("$"), vec({sym("?n"), sym("...")}), kw("where"),
                 vec({sym("?e"), kw("b/name"), sym("?n")})}),
            {vec(std::move(names))});
}
BENCHMARK(BM_RunCollectionInput)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvek_query
