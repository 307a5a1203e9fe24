// The four index maps of a database value's view and the operations on them
// that do not depend on a whole value: key prefixes, AVET coverage, single
// datom inserts and incremental maintenance by one transaction.
//
//   0 EAVT  entity, attribute, value   every datom of the view
//   1 AEVT  attribute, entity, value   every datom of the view
//   2 AVET  attribute, value, entity   datoms of covered attributes only
//   3 VAET  value, attribute, entity   datoms whose value is a Ref only
//
// Each map goes from an owned byte-string key to the shared datom that the
// value's log holds. Current, as-of and since views key by the three
// components alone (at most one entry per triple, its latest assertion); the
// history view appends the transaction word (tx << 1) | added, so every datom
// has its own entry.
//
// Ownership: Indexes is four persistent-map handles; copying it shares every
// node, and the maps never change once built. Thread safety: read from any
// number of threads.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>

#include "core/datom.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/index_fwd.h"
#include "db/pmap.h"

namespace tolvek_db {

// IndexMap and Indexes are named in index_fwd.h.

// The entries of one index under a key prefix, in key order: each has the
// key and the shared datom. Holds the index version, so it outlives the
// value it came from.
struct IndexScan : IndexMap::Range {};

inline constexpr size_t index_number(tolvek_core::Index index) { return static_cast<size_t>(index); }

// The encodings of the leading run of given components in the index's
// component order, stopping at the first one not given; never a transaction
// word. An index number above 3 gives the empty prefix.
std::string key_prefix(tolvek_core::Index index, std::optional<tolvek_core::EntityId> e,
                       std::optional<tolvek_core::EntityId> a, const tolvek_core::Value* v);
inline std::string key_prefix(tolvek_core::Index index, std::optional<tolvek_core::EntityId> e,
                              std::optional<tolvek_core::EntityId> a,
                              const std::optional<tolvek_core::Value>& v) {
  return key_prefix(index, e, a, v ? &*v : nullptr);
}

// The schema holds the attribute and marks it indexed or unique.
bool avet_covered(const tolvek_core::Schema& schema, tolvek_core::EntityId attr);

// Inserts the datom into EAVT and AEVT, into AVET when its attribute is
// covered and into VAET when its value is a Ref; under history keys when
// with_tx, else under current-state keys. A present key has its datom replaced.
void insert_datom(Indexes& maps, const tolvek_core::DatomRef& datom, const tolvek_core::Schema& schema,
                  bool with_tx);

// The current-state maps after one transaction: assertions inserted,
// retractions removed (when present), in order, under `schema` (the schema
// before the transaction). Shares every untouched node with `maps`.
Indexes apply_datoms(Indexes maps, std::span<const tolvek_core::DatomRef> datoms,
                     const tolvek_core::Schema& schema);

// Whether some attribute of `attrs` differs between the two schemas in what
// index contents depend on: AVET coverage and the no_history flag.
bool index_inputs_changed(const tolvek_core::Schema& before, const tolvek_core::Schema& after,
                          std::span<const tolvek_core::EntityId> attrs);

// True when the map holds a key starting with prefix.
bool has_prefix(const IndexMap& map, std::string_view prefix);

}  // namespace tolvek_db
