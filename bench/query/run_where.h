// The executor benchmarks' loop: parses a query (and rules), then times the
// evaluation of its :where clauses from one row binding nothing over one
// database, with a fresh context per iteration. Reports the rows of the
// last evaluation and the datoms it visited as the counters "rows" and
// "visited"; an error skips the benchmark with its text.
#pragma once

#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "db/database.h"
#include "query/edn_names.h"
#include "query/exec/exec.h"
#include "query/parse/parse.h"

namespace tolvek_query::bench {

inline void run_where(benchmark::State& state, const tolvek_db::Db& db, const Edn& query,
                      const Edn* rules = nullptr) {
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
    ExecCtx ctx({{"$", &db}}, defs);
    InProgress ip;
    RowSet start(static_cast<uint32_t>(q->vars.size()));
    start.add_unbound();
    auto out = exec::eval_rows(ctx, q->where, std::move(start), ip);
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

}  // namespace tolvek_query::bench
