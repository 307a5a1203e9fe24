// The executor's clause loop and rule evaluation.
//
// eval_rows evaluates one clause list (the :where list, a rule body, a
// negation, an or branch) over binding rows: it plans the list once from
// the variables every incoming row binds, evaluates the clauses in that
// order, sorts and deduplicates the rows after each clause, and stops as
// soon as no row remains. Rule calls are tabled: the answers of each call
// key live in ExecCtx::memo; a top-level call repeats passes until one adds
// nothing, charging one unit of fuel per repeated pass.
//
// Two limits keep every query from crashing the process:
//  - Nesting. Rule calls nest one evaluation per new call key, so a chain
//    of links or a key that grows through a function nests without bound.
//    Evaluation deeper than kMaxNestingDepth fails with Unsupported
//    "evaluation nested deeper than 10000 levels"; past kDeepStackDepth the
//    evaluation continues on a helper thread with a stack sized for the
//    limit (the calling thread waits), so the bound, not the caller's
//    stack, is what stops it.
//  - Negation. A rule call under a negation is evaluated to its own fixed
//    point before the negation decides, so the negation never reads a
//    table that is still growing. A negated call that reaches a call still
//    under way outside the negation (negation through recursion) fails
//    with Unsupported "rule {} depends on itself through negation".
//
// Runs on the caller's thread (or the helper thread, one at a time);
// everything it changes lives in the context.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "query/exec/ctx.h"
#include "query/exec/row.h"
#include "query/parse/ast.h"

namespace tolvek_query::exec {

inline constexpr uint32_t kMaxNestingDepth = 10000;
inline constexpr uint32_t kDeepStackDepth = 48;

// Evaluates `clauses` over `rows`. `in_progress` holds the same keys on
// return as on entry. An empty clause list returns the rows unchanged.
QResult<RowSet> eval_rows(ExecCtx& ctx, std::span<const Clause> clauses, RowSet rows,
                          InProgress& in_progress);

// One evaluation pass of a rule call; its effect is on the memo and on
// ExecCtx::changed.
QResult<void> eval_rule_once(ExecCtx& ctx, const CallKey& key, InProgress& in_progress);

// A rule call clause over `rows` (call patterns, passes, answers bound).
QResult<RowSet> eval_rule_call(ExecCtx& ctx, const Clause::Rule& call, const RowSet& rows,
                               InProgress& in_progress);

}  // namespace tolvek_query::exec
