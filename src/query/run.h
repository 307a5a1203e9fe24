// run: the entry point that evaluates a parsed query over database values
// held in memory and returns its EDN result with the number of datoms the
// evaluation visited.
//
// One run: check the input count, enter the database inputs as sources
// (the default database is "$", else the source with the smallest name),
// bind the other inputs into the starting rows (inputs.h), evaluate the
// :where clauses (exec/exec.h), then project, group, render and shape the result
// (project.h). The first error ends the run; no partial result is returned.
//
// Each run owns its table of unknown keywords: keyword constants and
// inputs the database never interned get ids from it, so two different
// ones never compare equal, and results print them back as written.
//
// Ownership: the query and the databases of the inputs are borrowed for
// the call, and so is the stop flag of ExecOptions; the shared hook and
// hydrator of ExecOptions are held for the run and released when it
// returns. Thread safety: synchronous on the caller's thread, no lock of
// its own; several runs may share databases and a hydrator (which guards
// its own cache). The stop flag is the one thing another thread may touch
// during a run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "db/hydrator.h"
#include "query/edn_names.h"
#include "query/error.h"
#include "query/function_hook.h"
#include "query/input.h"
#include "query/parse/ast.h"
#include "query/result_table.h"

namespace tolvek_query {

// The options of one run.
struct ExecOptions {
  // Work budget: index entries visited (by pattern scans and by the pulls
  // of :find) plus repeated rule passes. None means no limit.
  std::optional<uint64_t> fuel;
  // Set by another thread to stop the run: checked wherever fuel is
  // charged, the run then failing with Cancelled (budget.h). None: the run
  // goes on to its end.
  const std::atomic<bool>* stop = nullptr;
  // Consulted for call names that are not built-ins; none in practice.
  std::shared_ptr<const ExternalFunctionHook> functions;
  // Opens protected values during pattern matching (not in :find pulls).
  std::shared_ptr<const tolvek_db::Hydrator> hydrator;
};

// What a successful run returns.
struct RunOutput {
  Edn result;
  uint64_t datoms_visited = 0;
};

// Evaluates `query` with `inputs` (one per :in entry, in order). Fails with
// Arity "query takes {} inputs, got {}" when the counts differ, with the
// errors of input binding, evaluation, aggregation and rendering, and with
// Cancelled once the stop flag is set.
QResult<RunOutput> run(const Query& query, std::span<const QInput> inputs, ExecOptions options);

// What run_table returns: the result as a ResultTable.
struct RunTableOutput {
  ResultTable result;
  uint64_t datoms_visited = 0;
};

// run, answering the result as a ResultTable (project.h render_table):
// same errors, fuel, stop flag and datoms visited; result.to_edn() is run's
// result.
QResult<RunTableOutput> run_table(const Query& query, std::span<const QInput> inputs, ExecOptions options);

}  // namespace tolvek_query
