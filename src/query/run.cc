/*
 * Takes a parsed query from its inputs to a rendered result, through one pipeline that both entry
 * points share. run_with binds the inputs, evaluates the clauses, projects the rows and hands the
 * tuples to a render callback; run and run_table differ only in that callback and its result type.
 * The execution context carries fuel, stop flag, hooks and unknown keywords from one step to the
 * next.
 */
#include "query/run.h"

#include <string>
#include <utility>
#include <vector>

#include "query/exec/exec.h"
#include "query/inputs.h"
#include "query/project.h"

namespace tolvek_query {

using tolvek_core::Err;

namespace {

// Evaluates `query` and answers `render(find, tuples, db, unknown, budget)`
// with the datoms visited.
template <class T, class Render>
QResult<std::pair<T, uint64_t>> run_with(const Query& query, std::span<const QInput> inputs,
                                         ExecOptions options, const Render& render) {
  // Checked before source_map and bind_inputs, which both take the two lists together.
  if (inputs.size() != query.in.size()) {
    return Err{QueryError::Arity("query takes " + std::to_string(query.in.size()) + " inputs, got " +
                                 std::to_string(inputs.size()))};
  }
  SourceMap sources = source_map(query.in, inputs);
  // Stays null when no input is a database; render_table then answers with the whole form. The
  // pointer is copied out here because sources is moved into the context below.
  const tolvek_db::Db* db = nullptr;
  if (auto it = sources.find("$"); it != sources.end()) {
    db = it->second;
  } else if (!sources.empty()) {
    db = sources.begin()->second;
  }

  // Inputs take their unknown-keyword ids from the table the context then
  // owns, so an input keyword and a where-clause constant agree.
  boundary::UnknownKeywords unknown;
  TOLVEK_TRY(BoundInputs bound, bind_inputs(query.in, inputs, query.vars.size(), db, &unknown));

  ExecCtx ctx(std::move(sources), std::move(bound.rules));
  if (options.fuel) ctx.fuel = *options.fuel;
  ctx.stop = options.stop;
  ctx.functions = std::move(options.functions);
  ctx.hydrator = std::move(options.hydrator);
  // Moved only after binding has filled the table; from here on the context's copy is the live
  // one, which is why rendering is given its address.
  ctx.unknown_keywords = std::move(unknown);

  InProgress in_progress;
  RowSet start = RowSet::from_rows(bound.rows);
  // The bound rows are not read again, so they are released before evaluation starts.
  bound.rows = {};
  start.widen(static_cast<uint32_t>(query.vars.size()));
  TOLVEK_TRY(RowSet rows, exec::eval_rows(ctx, query.where, std::move(start), in_progress));
  // The tuples borrow the rows' values until the result is rendered.
  TOLVEK_TRY(const Projection tuples, project(rows, query.find, query.with));
  // Uses the context's budget, so pulls in :find draw on the same run's fuel as the clauses did.
  // The rendered value must own its data, since rows, tuples and context end with this function.
  TOLVEK_TRY(auto result, render(query.find, tuples, db, &ctx.unknown_keywords, ctx.budget()));
  return std::pair<T, uint64_t>{std::move(result), ctx.datoms_visited};
}

}  // namespace

QResult<RunOutput> run(const Query& query, std::span<const QInput> inputs, ExecOptions options) {
  const auto render = [](const FindSpec& find, const Projection& tuples, const tolvek_db::Db* db,
                         const boundary::UnknownKeywords* unknown,
                         RunBudget budget) { return render_result(find, tuples, db, unknown, budget); };
  TOLVEK_TRY(auto out, run_with<Edn>(query, inputs, std::move(options), render));
  return RunOutput{std::move(out.first), out.second};
}

QResult<RunTableOutput> run_table(const Query& query, std::span<const QInput> inputs, ExecOptions options) {
  const auto render = [](const FindSpec& find, const Projection& tuples, const tolvek_db::Db* db,
                         const boundary::UnknownKeywords* unknown,
                         RunBudget budget) { return render_table(find, tuples, db, unknown, budget); };
  TOLVEK_TRY(auto out, run_with<ResultTable>(query, inputs, std::move(options), render));
  return RunTableOutput{std::move(out.first), out.second};
}

}  // namespace tolvek_query
