// The query parser: turns a query written as an Edn value (map form
// {:find ... :where ...} or flat vector form [:find ... :where ...]) into a
// validated Query tree, and a rule set (the % input) into RuleDefs.
//
// Every syntax error is QueryError::Parse with a fixed text; no partial tree
// is ever returned. Input is attacker-controlled: clause nesting through
// not, not-join, or, or-join and and-branches is bounded by
// kMaxClauseDepth so that parsing (and every later walk of the tree) uses
// bounded stack; deeper input fails with a Parse error. Other input nesting
// (constants, pull patterns) is copied by reference, never walked here.
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "query/edn_names.h"
#include "query/error.h"
#include "query/parse/ast.h"

namespace tolvek_query::ast {

// The deepest clause nesting accepted: a top-level where clause (or a rule
// body clause) is at depth 1, a clause inside a not or or branch one deeper.
inline constexpr int kMaxClauseDepth = 64;

// Parses and validates a query. Variables carry slots into Query::vars.
QResult<Query> parse_query(const Edn& query);

// Parses a rule set: a list or vector of definitions, in input order. Rule
// definitions are not validated. Variables carry slots into RuleDef::vars.
QResult<std::vector<RuleDef>> parse_rules(const Edn& rules);

// The map form of a query: a map is returned as it is; a vector becomes a
// map from each section keyword (a keyword without namespace) to the vector
// of the elements that follow it, stably sorted by key.
QResult<Edn> normalize_to_map(const Edn& query);

// The pieces, each parsing one element. Variables they return have slot 0.
QResult<FindElem> parse_find_elem(const Edn& e);
QResult<InSpec> parse_in_spec(const Edn& e);
// `depth`: the nesting depth of this clause (1 at top level).
QResult<Clause> parse_clause(const Edn& e, int depth = 1);
// `items`: the list's elements, `depth` as for parse_clause.
QResult<Clause> parse_list_clause(std::span<const Edn> items, int depth = 1);
// The branches of an or / or-join, whose clauses are at `depth`.
QResult<std::vector<std::vector<Clause>>> parse_branches(std::span<const Edn> branches, int depth);
QResult<Binding> parse_binding(const Edn& e);

// The variable name of a symbol whose text starts with "?"; otherwise
// Parse "expected variable, got {}".
QResult<Variable> expect_var(const Edn& e);
// expect_var of each of `items`, in order; the first failure is returned.
QResult<std::vector<Variable>> expect_vars(std::span<const Edn> items);

// Parse error carrying `message`, the one error of the parser.
inline tolvek_core::Err<QueryError> parse_error(std::string message) {
  return tolvek_core::Err{QueryError::Parse(std::move(message))};
}

}  // namespace tolvek_query::ast
