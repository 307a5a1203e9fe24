// eval_pattern: evaluation of one data pattern over binding rows.
//
// For each row: resolve the five positions (attribute first), choose the
// index and key prefix the bound positions allow, scan that prefix of the
// source's view, charge one unit of fuel per entry visited, open protected
// values through the context's hydrator, and unify each datom with the row.
// Output: for each input row in order, its matches in index order, each
// a copy of its row extended in the output set.
//
// A protected attribute's value never goes into a key prefix: stored values
// of such attributes are sealed, so a plain value could only find them
// through a sealed form. The scan then runs without the value and the
// opened value is compared after hydration.
//
// Runs on the caller's thread; changes only the context's counters.
#pragma once

#include <vector>

#include "query/exec/ctx.h"
#include "query/exec/row.h"
#include "query/parse/ast.h"

namespace tolvek_query::exec {

QResult<RowSet> eval_pattern(ExecCtx& ctx, const Clause::Pattern& pattern, const RowSet& rows);

}  // namespace tolvek_query::exec
