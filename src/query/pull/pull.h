// pull: renders one entity of a database value as an EDN map, as a pull
// pattern (pattern.h) asks: which attributes, forward or reverse, under
// which keys, how many values, with what defaults, and how far to follow
// references into other entities.
//
// The result is a map sorted by key (of two entries with one key, the one
// collected first stays), or nil when the entity yields no entry. Reads the
// EAVT index for an entity's own datoms and VAET for its referrers; never
// writes. The first failure ends the pull; there is no partial result.
//
// Depth. Recursion (`...`, depth n, component attributes, nested patterns)
// is walked with an explicit stack, never the thread's: a reference chain
// of any length costs heap, not stack. A cycle is cut by the path set (the
// entities whose pull is in progress), which renders an entity already on
// the path as {:db/id id}. A pull may hold at most kMaxPullDepth entities in
// progress at once (the root included); one more fails with
// QueryError::Unsupported "pull nested deeper than 4000 entities", which
// keeps every result within the nesting depth the rest of the system
// accepts (kMaxNestingDepth).
//
// Protected values: without a hydrator a sealed value renders redacted;
// with one, every datom of a pulled entity is hydrated (attributes the
// pattern does not name included): hidden values are left out, a missing
// key under the Error policy fails with ProtectionClassLocked, a protection
// error with QueryError::Type carrying its text.
//
// Synchronous on the caller's thread; reads an immutable database value and
// takes no lock of its own (the hydrator guards its own cache).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/entity_id.h"
#include "core/value.h"
#include "db/database.h"
#include "db/hydrator.h"
#include "query/edn.h"
#include "query/error.h"
#include "query/pull/pattern.h"

namespace tolvek_query::pull {

// The most entities whose pull may be in progress at once, the root included.
inline constexpr size_t kMaxPullDepth = 4000;

// The entities on the current pull path.
using PathSet = std::set<tolvek_core::EntityId>;

// Parses `pattern` and pulls entity `e` with it, starting the path set with
// `e`. `hydrator` may be null.
QResult<Edn> pull_with(const tolvek_db::Db& db, const Edn& pattern, tolvek_core::EntityId e,
                       const tolvek_db::Hydrator* hydrator);

// Pulls `e` with a parsed pattern. `path` holds the entities whose pull is
// in progress above this one; it is the same when this returns (also on
// failure).
QResult<Edn> pull_entity(const tolvek_db::Db& db, const tolvek_db::Hydrator* hydrator,
                         const std::shared_ptr<const PullPattern>& pattern, tolvek_core::EntityId e,
                         PathSet& path);

// The entities whose `attr` refers to `e`, in VAET order; at most `max`.
std::vector<tolvek_core::EntityId> reverse_refs(const tolvek_db::Db& db, tolvek_core::EntityId attr,
                                                tolvek_core::EntityId e,
                                                uint64_t max = std::numeric_limits<uint64_t>::max());

}  // namespace tolvek_query::pull
