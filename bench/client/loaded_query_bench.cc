// The engine's queries over the same 100,000-datom workload held three ways:
//
//   Built      the value the query benchmarks build from their datoms
//              (bench/query/workload.h), as local_query_bench uses;
//   Published  that value published as a snapshot in a file-system store
//              and loaded back as a local peer loads one;
//   Toy        the workload transacted through the toy transactor (schema
//              and data as transactions, ids assigned by it) and its
//              published snapshot loaded, as the Python end-to-end
//              benchmark's peer gets it.
//
// Each query is parsed and run with the value as "$" (the bare engine, no
// client layer), on the benchmark's thread (on:0) or on a worker of the
// process's runtime, as a peer runs a query (on:1: the hand-off and the
// worker's caches included). A loaded value should answer as fast as the
// built one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peer/segment_discovered.h"
#include "peer/snapshot_load.h"
#include "query/engine.h"
#include "runtime/async_runtime.h"
#include "store/discovered_store.h"
#include "tests/support/snapshot_writer.h"
#include "tests/support/toy_transactor.h"
#include "workload.h"

namespace tolvek_client {
namespace {

using namespace tolvek_query::bench;  // NOLINT: the shared workload and EDN builders
using tolvek_edn::Edn;

// A temporary directory for the run, removed at exit.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& name)
      : path(std::filesystem::temp_directory_path() /
             ("tolvek-loaded-bench-" + std::to_string(getpid()) + "-" + name)) {
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

tolvek_db::Db load_from(const std::filesystem::path& store, const std::string& database) {
  using tolvek_store::discovery::DiscoveredStoreSpec;
  auto opening = DiscoveredStoreSpec(DiscoveredStoreSpec::Filesystem{store}).async_open_existing();
  auto s = tolvek_runtime::AsyncRuntime::global().spawn(std::move(opening)).join().value();
  if (!s.ok()) {
    std::fprintf(stderr, "opening the store failed\n");
    std::abort();
  }
  auto storage = std::make_shared<tolvek_peer::DiscoveredPeerStorage>(std::move(s).value());
  auto db = tolvek_runtime::AsyncRuntime::global()
                .spawn(tolvek_peer::segment::async_load_current_snapshot(std::move(storage), database))
                .join();
  if (!db.ok() || !db->ok() || !(*db)->has_value()) {
    std::fprintf(stderr, "loading the snapshot failed\n");
    std::abort();
  }
  return std::move(***db);
}

const tolvek_db::Db& built() {
  static const tolvek_db::Db value = make_workload_db(false);
  return value;
}

const tolvek_db::Db& published() {
  static const tolvek_db::Db value = [] {
    TempDir dir("published");
    auto sink = tolvek_test::filesystem_sink(dir.path / "store");
    tolvek_test::SnapshotLayout layout;
    layout.keys_per_segment = 4096;
    if (auto err = tolvek_test::publish_snapshot(*sink, "bench", built(), layout)) {
      std::fprintf(stderr, "publishing failed: %s\n", err->c_str());
      std::abort();
    }
    return load_from(dir.path / "store", "bench");
  }();
  return value;
}

Edn schema_tx() {
  const auto attr = [](const char* ident, const char* type, bool unique) {
    std::vector<std::pair<Edn, Edn>> m{{kw("db/ident"), kw(ident)},
                                       {kw("db/valueType"), kw(type)},
                                       {kw("db/cardinality"), kw("db.cardinality/one")}};
    if (unique) m.emplace_back(kw("db/unique"), kw("db.unique/identity"));
    return Edn::Map(std::move(m));
  };
  return vec({attr("b/name", "db.type/string", true), attr("b/age", "db.type/long", false),
              attr("b/score", "db.type/long", false), attr("b/group", "db.type/long", false),
              attr("b/friend", "db.type/ref", false)});
}

// The Python benchmark's workload: the same values as make_workload_db.
Edn workload_tx() {
  std::vector<Edn> forms;
  for (int i = 0; i < kEntities; ++i) {
    forms.push_back(Edn::Map({{kw("db/id"), Edn::Str("e" + std::to_string(i))},
                              {kw("b/name"), Edn::Str("n" + std::to_string(i))},
                              {kw("b/age"), Edn::Long(i % 100)},
                              {kw("b/score"), Edn::Long(i * 7 % 1000)},
                              {kw("b/group"), Edn::Long(i % 50)},
                              {kw("b/friend"), Edn::Str("e" + std::to_string((i + 1) % kEntities))}}));
  }
  return vec(std::move(forms));
}

const tolvek_db::Db& toy() {
  static const tolvek_db::Db value = [] {
    TempDir dir("toy");
    tolvek_test::ToyConfig config;
    config.database = "bench";
    config.data_dir = dir.path;
    tolvek_test::ToyTransactor toy(config);
    for (const Edn& tx : {schema_tx(), workload_tx()}) {
      if (auto r = toy.transact(tx); !r.ok()) {
        std::fprintf(stderr, "transaction refused: %s\n", r.error().c_str());
        std::abort();
      }
    }
    return load_from(dir.path / "store", "bench");
  }();
  return value;
}

enum Source : int64_t { kBuilt, kPublished, kToy };
// Where the query runs: the benchmark's thread, or a runtime worker.
enum On : int64_t { kBenchThread, kOnWorker };

const tolvek_db::Db& source(int64_t s) {
  switch (s) {
    case kBuilt:
      return built();
    case kPublished:
      return published();
    default:
      return toy();
  }
}

// One run of the query; true when it answered.
bool run_once(const tolvek_db::Db& db, const Edn& query) {
  auto q = tolvek_query::ast::parse_query(query);
  if (!q.ok()) return false;
  std::vector<tolvek_query::QInput> inputs{tolvek_query::QInput::Db(db)};
  auto out = tolvek_query::run(*q, inputs, tolvek_query::ExecOptions{});
  benchmark::DoNotOptimize(out);
  return out.ok();
}

// The same on a worker of the process's runtime, as a peer's query runs.
asio::awaitable<bool> run_on_worker(tolvek_db::Db db, Edn query) { co_return run_once(db, query); }

void run_query(benchmark::State& state, const Edn& query) {
  const tolvek_db::Db& db = source(state.range(0));
  if (state.range(1) == kOnWorker) {
    db.planner_stats();
    auto& runtime = tolvek_runtime::AsyncRuntime::global();
    for (auto _ : state) {
      auto ok = runtime.spawn(run_on_worker(db, query)).join();
      if (!ok.ok() || !*ok) {
        state.SkipWithError("query failed");
        return;
      }
    }
    return;
  }
  // Indexes and statistics built before timing, as the workload does.
  db.planner_stats();
  {
    auto q = tolvek_query::ast::parse_query(query);
    std::vector<tolvek_query::QInput> inputs{tolvek_query::QInput::Db(db)};
    if (!q.ok() || !tolvek_query::run(*q, inputs, tolvek_query::ExecOptions{}).ok()) {
      state.SkipWithError("query failed");
      return;
    }
  }
  for (auto _ : state) {
    auto q = tolvek_query::ast::parse_query(query);
    std::vector<tolvek_query::QInput> inputs{tolvek_query::QInput::Db(db)};
    auto out = tolvek_query::run(*q, inputs, tolvek_query::ExecOptions{});
    benchmark::DoNotOptimize(out);
  }
}

void BM_LoadedSinglePatternLookup(benchmark::State& state) {
  run_query(state,
            vec({kw("find"), sym("?e"), kw("where"), vec({sym("?e"), kw("b/name"), Edn::Str("n12345")})}));
}
void BM_LoadedThreeWayJoin(benchmark::State& state) {
  run_query(state,
            vec({kw("find"), sym("?n"), sym("?a"), kw("where"), vec({sym("?e"), kw("b/group"), Edn::Long(7)}),
                 vec({sym("?e"), kw("b/name"), sym("?n")}), vec({sym("?e"), kw("b/age"), sym("?a")})}));
}
void BM_LoadedAggregateWith(benchmark::State& state) {
  run_query(state, vec({kw("find"), lst({sym("sum"), sym("?a")}), sym("."), kw("with"), sym("?e"),
                        kw("where"), vec({sym("?e"), kw("b/age"), sym("?a")})}));
}
void BM_LoadedRenderAllNames(benchmark::State& state) {
  run_query(state,
            vec({kw("find"), sym("?e"), sym("?n"), kw("where"), vec({sym("?e"), kw("b/name"), sym("?n")})}));
}

// On a shared machine the least of several repetitions is the steadiest
// figure: --benchmark_repetitions=N reports it as _min.
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

#define LOADED(Name, unit)                                                   \
  BENCHMARK(BM_Loaded##Name)                                                 \
      ->ArgNames({"source", "on"})                                           \
      ->ArgsProduct({{kBuilt, kPublished, kToy}, {kBenchThread, kOnWorker}}) \
      ->ComputeStatistics("min", least)                                      \
      ->Unit(unit)

LOADED(SinglePatternLookup, benchmark::kMicrosecond);
LOADED(ThreeWayJoin, benchmark::kMicrosecond);
LOADED(AggregateWith, benchmark::kMillisecond);
LOADED(RenderAllNames, benchmark::kMillisecond);

}  // namespace
}  // namespace tolvek_client
