// The query benchmarks' whole-run loop: parse once outside the timed loop,
// then run() the query against a database (as "$") and any further inputs,
// reporting the result's row count and the datoms the run visited.
//
// Single-threaded; the database must outlive the call.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "query/engine.h"

namespace tolvek_query::bench {

// What a whole-run benchmark reports besides its time.
struct RunCounters {
  // per_row: the time per result row, for benchmarks whose point is the
  // per-row cost of small results.
  bool per_row = false;
};

// Runs `query` with `db` as "$" followed by `args` as EDN inputs. rows is
// the size of a vector result, 1 for any other.
inline void run_query(benchmark::State& state, const tolvek_db::Db& db, const Edn& query,
                      std::vector<Edn> args = {}, RunCounters counters = {}) {
  auto q = ast::parse_query(query);
  if (!q.ok()) {
    state.SkipWithError(q.error().display().c_str());
    return;
  }
  std::vector<QInput> inputs{QInput::Db(db)};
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
  using C = benchmark::Counter;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["visited"] = static_cast<double>(visited);
  if (counters.per_row)
    state.counters["per_row"] = C(static_cast<double>(rows), C::kIsIterationInvariantRate | C::kInvert);
}

}  // namespace tolvek_query::bench
