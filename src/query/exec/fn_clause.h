// Function and predicate calls of the executor: argument values of a call
// for one row (CallArgs), the choice between a built-in and the external
// function hook (call_function), and function clauses (eval_fn_rows) with their
// two special forms "ground" and "get-else".
//
// Built-in names always go to the built-ins; other names go to the hook
// first, when there is one, and fall through to the built-ins (which report
// the unknown name) when it answers none. Runs on the caller's thread;
// reads the context, changes nothing in it.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "db/database.h"
#include "edn/boundary_keywords.h"
#include "query/builtins/call_result.h"
#include "query/exec/ctx.h"
#include "query/exec/row.h"
#include "query/parse/ast.h"

namespace tolvek_query::exec {

// The result of calling `name`: built-in, or hook first for other names.
QResult<CallResult> call_function(const ExecCtx& ctx, std::string_view name,
                                  std::span<const tolvek_core::Value> args);

// A function clause over `rows`; the output rows in input order, each
// row's results in result order.
QResult<RowSet> eval_fn_rows(ExecCtx& ctx, const Clause::Fn& clause, const RowSet& rows);

// Argument values of one call clause with its constants converted once:
// conversion errors are still raised per row, in argument order.
class CallArgs {
 public:
  CallArgs(std::span<const Term> args, const tolvek_db::Db* db, boundary::UnknownKeywords* unknown);
  // The values for `row` into `out` (cleared first).
  QResult<void> fill(RowRef row, std::vector<tolvek_core::Value>& out) const;
  // The same values as borrowed pointers into `row` and this object (valid
  // while both are), with the same errors: no copy per row.
  QResult<void> fill_refs(RowRef row, std::vector<const tolvek_core::Value*>& out) const;
  // The converted constant of argument i, or null (variable, blank, or a
  // constant without value form).
  const tolvek_core::Value* constant(size_t i) const { return consts_[i] ? &*consts_[i] : nullptr; }

 private:
  template <typename Out>
  QResult<void> fill_any(RowRef row, std::vector<Out>& out) const;

  std::span<const Term> args_;
  // Per argument: the converted constant, or none (variable, blank, or a
  // constant without value form).
  std::vector<std::optional<tolvek_core::Value>> consts_;
};

}  // namespace tolvek_query::exec
