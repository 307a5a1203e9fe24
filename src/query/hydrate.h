// What a query reader sees of one stored value of a database: what the
// hydrator shows of it, or without one what a reader that opens nothing sees
// (tolvek_db::unopened_view: sealed values stay sealed, legacy plaintext a
// class redacts becomes its redaction token).
//
// The one place where a hydration outcome becomes a query outcome, shared
// by pattern matching and pull: a hidden value is none, a missing class key
// is QueryError::ProtectionClassLocked with the class, and a failed open is
// QueryError::Type with the protection error's text. Pure function; the
// hydrator guards its own cache, so any thread may call it.
#pragma once

#include <optional>

#include "core/entity_id.h"
#include "core/value.h"
#include "db/database.h"
#include "db/hydrator.h"
#include "query/error.h"

namespace tolvek_query {

// `hydrator` may be null.
QResult<std::optional<tolvek_core::Value>> hydrate(const tolvek_db::Db& db,
                                                   const tolvek_db::Hydrator* hydrator,
                                                   tolvek_core::EntityId attr, tolvek_core::EntityId entity,
                                                   const tolvek_core::Value& value);

}  // namespace tolvek_query
