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

#include "core/attribute.h"
#include "db/database.h"
#include "query/engine.h"

namespace tolvek_query {
namespace {

using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Value;
using tolvek_core::ValueType;

constexpr uint64_t kName = 100, kAge = 101, kScore = 102, kGroup = 103, kFriend = 104;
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
  const EntityId tx = EntityId::tx_entity(1);
  std::vector<Datom> datoms;
  datoms.reserve(5 * kEntities);
  for (int i = 0; i < kEntities; ++i) {
    const EntityId e(10'000 + static_cast<uint64_t>(i));
    datoms.push_back({e, EntityId(kName), Value::Str("n" + std::to_string(i)), tx, true});
    datoms.push_back({e, EntityId(kAge), Value::Long(i % 100), tx, true});
    datoms.push_back({e, EntityId(kScore), Value::Long(i * 7 % 1000), tx, true});
    datoms.push_back({e, EntityId(kGroup), Value::Long(i % 50), tx, true});
    datoms.push_back({e, EntityId(kFriend),
                      Value::Ref(EntityId(10'000 + static_cast<uint64_t>((i + 1) % kEntities))), tx, true});
  }
  auto db =
      tolvek_db::Db::from_current_snapshot(1, std::move(schema), std::move(idents), {}, std::move(datoms));
  db.planner_stats();  // build indexes and statistics once, outside any timing
  return db;
}

const tolvek_db::Db& db() {
  static const tolvek_db::Db value = make_db();
  return value;
}

// Runs `query` with the database as "$" followed by `args`.
void run_query(benchmark::State& state, const Edn& query, std::vector<Edn> args = {}) {
  auto q = ast::parse_query(query);
  if (!q.ok()) {
    state.SkipWithError(q.error().display().c_str());
    return;
  }
  std::vector<QInput> inputs{QInput::Db(db())};
  for (auto& a : args) inputs.push_back(QInput::Edn(std::move(a)));
  size_t rows = 0;
  uint64_t visited = 0;
  for (auto _ : state) {
    auto out = run(*q, inputs, ExecOptions{});
    if (!out.ok()) {
      state.SkipWithError(out.error().display().c_str());
      return;
    }
    rows = out->result.is(Edn::Kind::Vector) ? out->result.items().size() : 1;
    visited = out->datoms_visited;
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["visited"] = static_cast<double>(visited);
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
