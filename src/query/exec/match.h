// The executor's building blocks for one pattern position or one call
// argument: the resolution of entity and attribute constants and arguments,
// the data source of a call, and resolve_const, which turns the constant at
// one pattern position into what it demands of a datom (Spec). Unification
// equality and the long-to-type coercion are in query/coerce.h.
//
// Errors are QueryError values; unknown entities, constants of the wrong
// kind and unresolved lookup refs are not errors but Spec::Never (or no
// entity). Keyword constants are converted with the run's table of unknown
// keywords when one is given. Pure functions over immutable databases;
// callers supply the thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/entity_id.h"
#include "core/value.h"
#include "core/value_type.h"
#include "db/database.h"
#include "db/idents.h"
#include "edn/boundary_keywords.h"
#include "query/coerce.h"
#include "query/edn_names.h"
#include "query/exec/ctx.h"
#include "query/exec/position_demand.h"
#include "query/exec/row.h"
#include "query/parse/ast.h"

namespace tolvek_query {

namespace exec {

using tolvek_core::EntityId;
using tolvek_core::Value;

// The entity an EDN constant designates: a long or #eid / #tx, an ident
// keyword, or a lookup ref [ident value] (UnknownIdent when the ident is
// not one). None when it designates nothing.
QResult<std::optional<EntityId>> entity_const(const tolvek_db::Db& db, const Edn& edn,
                                              boundary::UnknownKeywords* unknown = nullptr);

// The attribute id of a call's attribute argument: a non-negative long, an
// #eid around one, or an ident keyword.
QResult<uint64_t> attr_const(const tolvek_db::Idents& idents, const Term& term);

// The entity of a call's entity argument for one row.
QResult<std::optional<EntityId>> entity_arg(const tolvek_db::Db& db, RowRef row, const Term& term,
                                            boundary::UnknownKeywords* unknown = nullptr);

// The database of a call (an explicit "$name" first argument, or the
// default source) and the arguments left after it.
QResult<std::pair<const tolvek_db::Db*, std::span<const Term>>> db_context_args(const ExecCtx& ctx,
                                                                                std::span<const Term> args);

// What the constant at `position` demands of a datom; it does not depend
// on the row. At the value position the result is not yet coerced to the
// attribute's type (the pattern does that once it knows the attribute).
QResult<Spec> resolve_const(const tolvek_db::Db& db, const Edn& constant, Position position,
                            boundary::UnknownKeywords* unknown = nullptr);

// The attribute id a constant names by number: a non-negative long, or an
// #eid tag around one; none otherwise (idents are not consulted).
std::optional<uint64_t> numeric_attr_const(const Edn& e);

}  // namespace exec
}  // namespace tolvek_query
