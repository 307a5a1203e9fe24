// Query validation: the last step of parse_query. Rejects a query whose
// result columns or :with variables can never be bound, and an or without
// join variables whose branches mention different variables.
//
// clause_vars is also what the planner uses to grow its set of bound
// variables. Pure functions; recursion follows clause nesting, which the
// parser bounds. Safe from any thread.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "core/result.h"
#include "query/error.h"
#include "query/parse/ast.h"

namespace tolvek_query::ast {

// An ordered set of variable names ("?x"); looks up by string_view too.
using VarSet = std::set<std::string, std::less<>>;

// The variables a clause mentions: pattern positions, call and rule
// arguments, a function's binding targets; for not / or the join variables
// when present, else everything inside.
VarSet clause_vars(const Clause& clause);
// Adds clause_vars(clause) to `out`.
void add_clause_vars(const Clause& clause, VarSet& out);

// Unbound "{var}" for the first find element, then :with variable, that no
// :in binding and no where clause mentions; then validate_or on each where
// clause in order.
tolvek_core::Result<void, QueryError> validate(const Query& query);

// Parse "or branches must bind the same variables" when an or without join
// variables in this clause, or nested in it through not / or, has branches
// mentioning different variable sets.
tolvek_core::Result<void, QueryError> validate_or(const Clause& clause);

}  // namespace tolvek_query::ast
