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
// keeps every result within the nesting depth the rest of the library
// accepts (kMaxNestingDepth).
//
// Work. Paths that share entities are expanded once per path (a pull does
// not render an entity once and share it), so a small graph can ask for
// exponentially many expansions. Two bounds stop that: a pull run inside a
// query charges every index entry it visits (EAVT entries of the entities
// it expands, VAET entries of reverse references) to the run's budget
// (query/budget.h), and fails with QueryError::FuelExhausted when that runs
// out, or with QueryError::Cancelled once the run is stopped; and one pull
// expands at most kMaxPullEntities entities (the root included), one more
// failing with QueryError::Unsupported "pull expanded more than 1000000
// entities". The entries a pull visits are not added to the run's
// datoms_visited, which counts pattern scans only.
//
// Protected values: without a hydrator nothing is opened: a sealed value
// renders redacted, and so does a legacy plaintext whose class does not
// pass legacy plaintext through (tolvek_db::unopened_view). With one, every
// datom of a pulled entity is hydrated (attributes the pattern does not
// name included): hidden values are left out, a missing key under the
// Error policy fails with ProtectionClassLocked, a protection error with
// QueryError::Type carrying its text.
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
#include "query/budget.h"
#include "query/edn_names.h"
#include "query/error.h"
#include "query/pull/pattern.h"

namespace tolvek_query::pull {

// The most entities whose pull may be in progress at once, the root included.
inline constexpr size_t kMaxPullDepth = 4000;

// The most entities one pull expands, the root included. Each expansion
// holds its rendered map in the result until the pull returns (measured at
// about 500 bytes for an entity of three datoms, more with many values), so
// the bound keeps a runaway pull to about half a gigabyte; a real result is
// far smaller.
inline constexpr uint64_t kMaxPullEntities = 1'000'000;

// The entities on the current pull path.
using PathSet = std::set<tolvek_core::EntityId>;

// Parses `pattern` and pulls entity `e` with it, starting the path set with
// `e`. `hydrator` may be null. `budget` is that of the run the pull belongs
// to: one unit per index entry visited. A default one (outside a run)
// charges nothing.
QResult<Edn> pull_with(const tolvek_db::Db& db, const Edn& pattern, tolvek_core::EntityId e,
                       const tolvek_db::Hydrator* hydrator, RunBudget budget = {});

// Pulls `e` with a parsed pattern. `path` holds the entities whose pull is
// in progress above this one; it is the same when this returns (also on
// failure). `budget` as for pull_with.
QResult<Edn> pull_entity(const tolvek_db::Db& db, const tolvek_db::Hydrator* hydrator,
                         const std::shared_ptr<const PullPattern>& pattern, tolvek_core::EntityId e,
                         PathSet& path, RunBudget budget = {});

// The entities whose `attr` refers to `e`, in VAET order; at most `max`.
// Each entry visited is charged to `budget`.
QResult<std::vector<tolvek_core::EntityId>> reverse_refs(const tolvek_db::Db& db, tolvek_core::EntityId attr,
                                                         tolvek_core::EntityId e,
                                                         uint64_t max = std::numeric_limits<uint64_t>::max(),
                                                         RunBudget budget = {});

}  // namespace tolvek_query::pull
