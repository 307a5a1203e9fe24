// Executor benchmarks over a 100,000-datom database (20,000 entities with
// five attributes each): a single-pattern lookup, three- and four-way joins
// on one entity, a range predicate over every value of an attribute, and a
// transitive closure over a few thousand refs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/attribute.h"
#include "db/database.h"
#include "query/exec.h"
#include "query/parse.h"

namespace tolvek_query {
namespace {

using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Value;
using tolvek_core::ValueType;

constexpr uint64_t kName = 100, kAge = 101, kScore = 102, kGroup = 103, kFriend = 104, kChild = 105;
constexpr int kEntities = 20'000;

Edn sym(const char* s) { return Edn::Symbol(s); }
Edn kw(const char* s) { return Edn::keyword(s); }
Edn vec(std::vector<Edn> v) { return Edn::Vector(std::move(v)); }
Edn lst(std::vector<Edn> v) { return Edn::List(std::move(v)); }

tolvek_db::Db make_db() {
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
  auto attr = [&](uint64_t id, const char* name, ValueType t, bool unique = false) {
    tolvek_core::Attribute a;
    a.id = EntityId(id);
    a.value_type = t;
    if (unique) a.unique = tolvek_core::Unique::Identity;
    schema.insert(a);
    idents.insert(tolvek_core::Keyword::parse(name), EntityId(id));
  };
  attr(kName, "b/name", ValueType::Str, true);
  attr(kAge, "b/age", ValueType::Long);
  attr(kScore, "b/score", ValueType::Long);
  attr(kGroup, "b/group", ValueType::Long);
  attr(kFriend, "b/friend", ValueType::Ref);
  attr(kChild, "b/child", ValueType::Ref);
  const EntityId tx = EntityId::tx_entity(1);
  std::vector<Datom> datoms;
  for (int i = 0; i < kEntities; ++i) {
    const EntityId e(10'000 + static_cast<uint64_t>(i));
    datoms.push_back({e, EntityId(kName), Value::Str("n" + std::to_string(i)), tx, true});
    datoms.push_back({e, EntityId(kAge), Value::Long(i % 100), tx, true});
    datoms.push_back({e, EntityId(kScore), Value::Long(i * 7 % 1000), tx, true});
    datoms.push_back({e, EntityId(kGroup), Value::Long(i % 50), tx, true});
    datoms.push_back({e, EntityId(kFriend),
                      Value::Ref(EntityId(10'000 + static_cast<uint64_t>((i + 1) % kEntities))), tx, true});
  }
  // A binary tree of 4095 nodes over :b/child.
  for (uint64_t n = 1; n < 2048; ++n) {
    datoms.push_back(
        {EntityId(100'000 + n), EntityId(kChild), Value::Ref(EntityId(100'000 + 2 * n)), tx, true});
    datoms.push_back(
        {EntityId(100'000 + n), EntityId(kChild), Value::Ref(EntityId(100'000 + 2 * n + 1)), tx, true});
  }
  auto db =
      tolvek_db::Db::from_current_snapshot(1, std::move(schema), std::move(idents), {}, std::move(datoms));
  db.planner_stats();
  return db;
}

const tolvek_db::Db& db() {
  static const tolvek_db::Db value = make_db();
  return value;
}

void run_query(benchmark::State& state, const Edn& query, const Edn* rules = nullptr) {
  auto q = ast::parse_query(query);
  if (!q.ok()) {
    state.SkipWithError(q.error().display().c_str());
    return;
  }
  std::vector<RuleDef> defs;
  if (rules) defs = std::move(ast::parse_rules(*rules)).value();
  size_t rows = 0;
  uint64_t visited = 0;
  for (auto _ : state) {
    ExecCtx ctx({{"$", &db()}}, defs);
    InProgress ip;
    std::vector<Row> start;
    start.emplace_back(q->vars.size());
    auto out = exec::eval_clauses(ctx, q->where, std::move(start), ip);
    if (!out.ok()) {
      state.SkipWithError(out.error().display().c_str());
      return;
    }
    rows = out->size();
    visited = ctx.datoms_visited;
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["visited"] = static_cast<double>(visited);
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
