// The query engine's end-to-end queries run through the local backend
// (resolve the view, parse, bind the inputs, hydrator, run, result) next to
// the bare engine doing the same parse and run, over the shared
// 100,000-datom workload. The pairs show what the client layer adds.
//
//   single pattern   one entity by a unique name
//   3-way join       400 entities of one group, name and age of each
//   aggregate        average score and count per group (50 groups of 400)
//   aggregate :with  sum of ages kept apart per entity
//   render 20k rows  every entity with its name, no aggregate
//   coll input       1,000 names bound from a collection input
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/local/local_backend.h"
#include "query/engine.h"
#include "runtime/async_runtime.h"
#include "workload.h"

namespace tolvek_client {
namespace {

using namespace tolvek_query::bench;  // NOLINT: the shared workload and EDN builders
using tolvek_edn::Edn;

const tolvek_db::Db& db() {
  static const tolvek_db::Db value = make_workload_db(false);
  return value;
}

const std::shared_ptr<const LocalDbBackend>& backend() {
  static const std::shared_ptr<const LocalDbBackend> value = std::make_shared<const LocalDbBackend>(
      db(), "bench",
      std::make_shared<const local::FixedHydrator>(
          std::make_shared<const tolvek_db::Hydrator>(tolvek_db::ClassKeys())));
  return value;
}

// The bare engine: parse, then run with the database as "$" and `args`.
void bare(benchmark::State& state, const Edn& query, const std::vector<Edn>& args) {
  for (auto _ : state) {
    auto q = tolvek_query::ast::parse_query(query);
    if (!q.ok()) {
      state.SkipWithError(q.error().display().c_str());
      return;
    }
    std::vector<tolvek_query::QInput> inputs{tolvek_query::QInput::Db(db())};
    for (const auto& a : args) inputs.push_back(tolvek_query::QInput::Edn(a));
    auto out = tolvek_query::run(*q, inputs, tolvek_query::ExecOptions{});
    if (!out.ok()) {
      state.SkipWithError(out.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}

// The benchmark loop of `local`, as one task: the queries answer without
// suspending, so this measures the backend's work and not a task per call.
// The bench thread waits in join, so only this task touches `state`.
asio::awaitable<void> local_loop(benchmark::State& state, const Edn& query, const std::vector<Edn>& args) {
  for (auto _ : state) {
    auto out = co_await backend()->async_query(ClientView::current(), query, args, std::nullopt, nullptr);
    if (!out.ok()) {
      state.SkipWithError(out.error().display().c_str());
      co_return;
    }
    benchmark::DoNotOptimize(out);
  }
}

// The same through the local backend's query.
void local(benchmark::State& state, const Edn& query, const std::vector<Edn>& args) {
  (void)tolvek_runtime::spawn_async(local_loop(state, query, args)).join();
}

Edn single_pattern() {
  return vec({kw("find"), sym("?e"), kw("where"), vec({sym("?e"), kw("b/name"), Edn::Str("n12345")})});
}
Edn three_way_join() {
  return vec({kw("find"), sym("?n"), sym("?a"), kw("where"), vec({sym("?e"), kw("b/group"), Edn::Long(7)}),
              vec({sym("?e"), kw("b/name"), sym("?n")}), vec({sym("?e"), kw("b/age"), sym("?a")})});
}
Edn aggregate_per_group() {
  return vec({kw("find"), sym("?g"), lst({sym("avg"), sym("?s")}), lst({sym("count"), sym("?e")}),
              kw("where"), vec({sym("?e"), kw("b/group"), sym("?g")}),
              vec({sym("?e"), kw("b/score"), sym("?s")})});
}
Edn aggregate_with() {
  return vec({kw("find"), lst({sym("sum"), sym("?a")}), sym("."), kw("with"), sym("?e"), kw("where"),
              vec({sym("?e"), kw("b/age"), sym("?a")})});
}
Edn render_all_names() {
  return vec({kw("find"), sym("?e"), sym("?n"), kw("where"), vec({sym("?e"), kw("b/name"), sym("?n")})});
}
Edn collection_input() {
  return vec({kw("find"), sym("?e"), kw("in"), sym("$"), vec({sym("?n"), sym("...")}), kw("where"),
              vec({sym("?e"), kw("b/name"), sym("?n")})});
}
std::vector<Edn> thousand_names() {
  std::vector<Edn> names;
  for (int i = 0; i < 1000; ++i) names.push_back(Edn::Str("n" + std::to_string(i * 13)));
  return {vec(std::move(names))};
}

#define CLIENT_PAIR(Name, make_query, args, unit)                                    \
  void BM_Engine##Name(benchmark::State& state) { bare(state, make_query(), args); } \
  BENCHMARK(BM_Engine##Name)->Unit(unit);                                            \
  void BM_Local##Name(benchmark::State& state) { local(state, make_query(), args); } \
  BENCHMARK(BM_Local##Name)->Unit(unit)

CLIENT_PAIR(SinglePatternLookup, single_pattern, {}, benchmark::kMicrosecond);
CLIENT_PAIR(ThreeWayJoin, three_way_join, {}, benchmark::kMicrosecond);
CLIENT_PAIR(AggregatePerGroup, aggregate_per_group, {}, benchmark::kMillisecond);
CLIENT_PAIR(AggregateWith, aggregate_with, {}, benchmark::kMillisecond);
CLIENT_PAIR(RenderAllNames, render_all_names, {}, benchmark::kMillisecond);
CLIENT_PAIR(CollectionInput, collection_input, thousand_names(), benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvek_client
