// PlannerStats: per-view datom, value and entity counts that the clause
// planner turns into estimates of how many datoms a pattern matches.
//
// They describe exactly the entries of the view's EAVT index: for the
// history view every assertion and retraction, for the other views the
// current-state entries. Plain data, computed once per value and effective
// view and then only read; safe to share read-only across threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/entity_id.h"

namespace tolvek_db {

struct AttrStats {
  uint64_t count = 0;              // EAVT entries of the attribute
  uint64_t distinct_values = 0;    // distinct values among them
  uint64_t distinct_entities = 0;  // distinct entities among them
  bool protected_ = false;         // the schema protects the attribute

  // AttrStats { count: 3, distinct_values: 2, distinct_entities: 1, protected: false }
  std::string debug() const;
  friend bool operator==(const AttrStats&, const AttrStats&) = default;
};

struct PlannerStats {
  // One entry per attribute with at least one datom in the view.
  std::map<tolvek_core::EntityId, AttrStats> per_attr;
  uint64_t total_datoms = 0;
  uint64_t entity_count = 0;

  // Expected number of datoms matching a pattern whose entity position is
  // given or not, whose attribute is the constant `attr` (none when it is
  // not a constant attribute), and whose value position is given or not.
  // Never below 1; a zero divisor counts as 1.
  uint64_t estimate(bool entity_given, std::optional<tolvek_core::EntityId> attr, bool value_given) const;

  // PlannerStats { per_attr: {EntityId(10): AttrStats {..}}, total_datoms: 3, entity_count: 1 }
  std::string debug() const;
  friend bool operator==(const PlannerStats&, const PlannerStats&) = default;
};

// The three counts a client reports for a view: datoms of its EAVT index,
// distinct entities and distinct attributes among them.
struct DbCounts {
  uint64_t datoms = 0;
  uint64_t entities = 0;
  uint64_t attributes = 0;
  friend bool operator==(const DbCounts&, const DbCounts&) = default;
};

}  // namespace tolvek_db
