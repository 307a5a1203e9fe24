/*
 * Estimates pattern matches as if datoms were spread evenly over entities and values, and compares
 * and prints the statistics. estimate prefers an attribute's own counts and uses whole-view totals
 * when no attribute is constant, or when an entity is given and the attribute has no entry.
 */
#include "db/planner_stats.h"

#include <algorithm>
#include <stdexcept>

namespace tolvek_db {

namespace {

uint64_t divide(uint64_t n, uint64_t d) { return n / (d == 0 ? 1 : d); }

}  // namespace

uint64_t PlannerStats::estimate(bool entity_given, std::optional<tolvek_core::EntityId> attr,
                                bool value_given) const {
  uint64_t n;
  const AttrStats* s = nullptr;
  if (attr) s = per_attr.find(*attr);
  if (!attr) {
    n = entity_given ? divide(total_datoms, entity_count) : total_datoms;
  } else if (entity_given) {
    // A given value is ignored here: count 100 over 40 entities gives 2 either way.
    n = s != nullptr ? divide(s->count, s->distinct_entities) : divide(total_datoms, entity_count);
  } else if (s == nullptr) {
    n = 1;
  } else if (value_given && !s->protected_) {
    n = divide(s->count, s->distinct_values);
  } else {
    // A given value does not narrow a protected attribute, so its full count stands.
    n = s->count;
  }
  // An empty view yields 0 above, raised to 1 here.
  return std::max<uint64_t>(n, 1);
}

const AttrStats& AttrStatsMap::at(tolvek_core::EntityId a) const {
  const AttrStats* s = find(a);
  if (s == nullptr) throw std::out_of_range("AttrStatsMap::at: no entry for " + a.debug());
  return *s;
}

bool operator==(const AttrStatsMap& x, const AttrStatsMap& y) {
  if (x.size() != y.size()) return false;
  // Equal sizes keep j within y, and both maps iterate in attribute id order, so a pairwise walk
  // suffices.
  for (auto i = x.map_.begin(), j = y.map_.begin(); i != x.map_.end(); ++i, ++j)
    if (i.key() != j.key() || i.value() != j.value()) return false;
  return true;
}

std::string AttrStats::debug() const {
  return "AttrStats { count: " + std::to_string(count) +
         ", distinct_values: " + std::to_string(distinct_values) +
         ", distinct_entities: " + std::to_string(distinct_entities) +
         ", protected: " + (protected_ ? "true" : "false") + " }";
}

std::string PlannerStats::debug() const {
  std::string out = "PlannerStats { per_attr: {";
  bool first = true;
  for (const auto& [a, s] : per_attr) {
    if (!first) out += ", ";
    first = false;
    out += a.debug();
    out += ": ";
    out += s.debug();
  }
  out += "}, total_datoms: " + std::to_string(total_datoms) +
         ", entity_count: " + std::to_string(entity_count) + " }";
  return out;
}

}  // namespace tolvek_db
