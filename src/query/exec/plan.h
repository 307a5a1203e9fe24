// The clause planner: a greedy, cost-based evaluation order for one clause
// list (the :where list, a rule body, a negation, an or branch).
//
// At each step the remaining clause with the lowest cost under the
// variables bound so far is taken (ties: the earliest in input order) and
// every variable it mentions counts as bound. Costs are (class, estimate):
//   0  a predicate or function call whose argument variables are all bound
//   1  a data pattern, estimated from the planner statistics of its source
//   2  a rule call
//   3  not / or, and calls still missing an argument variable
// The planner reads only precomputed statistics, never an index.
//
// Pure functions of their arguments; thread confinement as for ExecCtx.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "query/exec/ctx.h"
#include "query/parse/ast.h"
#include "query/parse/validate.h"

namespace tolvek_query::plan {

struct Cost {
  uint8_t cls = 0;
  uint64_t estimate = 0;

  friend auto operator<=>(const Cost&, const Cost&) = default;
};

// The cost of one clause given the bound variables.
Cost cost(const Clause& clause, const ast::VarSet& bound, const ExecCtx& ctx);

// Indices into `clauses` in evaluation order (a permutation of 0..n-1).
std::vector<size_t> order_clauses(std::span<const Clause> clauses, const ast::VarSet& bound,
                                  const ExecCtx& ctx);

}  // namespace tolvek_query::plan
