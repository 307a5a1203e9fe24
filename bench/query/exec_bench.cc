// Executor benchmarks over a 100,000-datom database (20,000 entities with
// five attributes each): a single-pattern lookup, three- and four-way joins
// on one entity, a range predicate over every value of an attribute, and a
// transitive closure over a few thousand refs.
#include <benchmark/benchmark.h>

#include <vector>

#include "run_where.h"
#include "workload.h"

namespace tolvek_query {
namespace {

using namespace bench;  // NOLINT: the shared workload and EDN builders

tolvek_db::Db make_db() { return make_workload_db(true); }

const tolvek_db::Db& db() {
  static const tolvek_db::Db value = make_db();
  return value;
}

void run_query(benchmark::State& state, const Edn& query, const Edn* rules = nullptr) {
  run_where(state, db(), query, rules);
}

Edn pat(std::vector<Edn> v) { return vec(std::move(v)); }

void BM_SinglePatternLookup(benchmark::State& state) {
  run_query(state,
            vec({kw("find"), sym("?e"), kw("where"), pat({sym("?e"), kw("b/name"), Edn::Str("n12345")})}));
}
BENCHMARK(BM_SinglePatternLookup);

void BM_ThreeWayJoinOneEntity(benchmark::State& state) {
  run_query(
      state,
      vec({kw("find"), sym("?a"), sym("?s"), kw("where"), pat({sym("?e"), kw("b/name"), Edn::Str("n12345")}),
           pat({sym("?e"), kw("b/age"), sym("?a")}), pat({sym("?e"), kw("b/score"), sym("?s")})}));
}
BENCHMARK(BM_ThreeWayJoinOneEntity);

void BM_FourWayJoinOneEntity(benchmark::State& state) {
  run_query(state,
            vec({kw("find"), sym("?a"), sym("?s"), sym("?g"), kw("where"),
                 pat({sym("?e"), kw("b/name"), Edn::Str("n12345")}), pat({sym("?e"), kw("b/age"), sym("?a")}),
                 pat({sym("?e"), kw("b/score"), sym("?s")}), pat({sym("?e"), kw("b/group"), sym("?g")})}));
}
BENCHMARK(BM_FourWayJoinOneEntity);

void BM_RangePredicateOverAttribute(benchmark::State& state) {
  run_query(state, vec({kw("find"), sym("?e"), kw("where"), pat({sym("?e"), kw("b/age"), sym("?a")}),
                        vec({lst({sym(">"), sym("?a"), Edn::Long(90)})})}));
}
BENCHMARK(BM_RangePredicateOverAttribute);

void BM_TransitiveClosureTree(benchmark::State& state) {
  const Edn rules = vec({
      vec({lst({sym("reach"), sym("?a"), sym("?b")}), pat({sym("?a"), kw("b/child"), sym("?b")})}),
      vec({lst({sym("reach"), sym("?a"), sym("?b")}), pat({sym("?a"), kw("b/child"), sym("?m")}),
           lst({sym("reach"), sym("?m"), sym("?b")})}),
  });
  run_query(state,
            vec({kw("find"), sym("?b"), kw("in"), sym("$"), sym("%"), kw("where"),
                 lst({sym("reach"), Edn::Long(100'001), sym("?b")})}),
            &rules);
}
BENCHMARK(BM_TransitiveClosureTree)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvek_query
