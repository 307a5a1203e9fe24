// Numbering of the variables of a parsed tree: fills Query::vars /
// RuleDef::vars with the sorted, distinct variable names of the tree and
// sets every Variable's slot to its name's index there.
//
// Called by the parser once a tree is complete. Walks the tree recursively;
// the parser bounds clause nesting (kMaxClauseDepth), so the walk's depth
// is bounded too. Not thread-safe on one tree (it mutates it).
#pragma once

#include "query/parse/ast.h"

namespace tolvek_query::ast {

void assign_slots(Query& query);
void assign_slots(RuleDef& rule);

}  // namespace tolvek_query::ast
