// PlannerStats: per-view datom, value and entity counts that the clause
// planner turns into estimates of how many datoms a pattern matches.
//
// They describe exactly the entries of the view's EAVT index: for the
// history view every assertion and retraction, for the other views the
// current-state entries. Plain data, computed once per value and effective
// view and then only read; safe to share read-only across threads.
//
// The per-attribute part is a persistent map (AttrStatsMap): copies share
// its nodes, so the statistics a transaction derives from its predecessor's
// copy only the entries of the attributes it touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "core/entity_id.h"
#include "db/pmap.h"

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

// Attribute -> AttrStats, in attribute id order. A value type over a
// persistent map: copying is a reference-count increment, and set/erase
// copy one root-to-leaf path (O(log n)) and leave every other copy as it
// was. Thread safety as for PMap: copies may be read and changed on any
// threads at once; one object needs external synchronization to be changed
// while another thread reads it.
class AttrStatsMap {
  // Attribute ids use all 64 bits (the partition is the top bits), so they
  // are stored with the sign bit flipped: Int64Keys flips it back, and the
  // stored bytes are the id big-endian, in unsigned id order.
  using Map = PMap<AttrStats, Int64Keys>;

 public:
  // One entry as iteration yields it; `second` points into the map's nodes.
  struct Entry {
    tolvek_core::EntityId first;
    const AttrStats& second;
  };

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = Entry;

    Iterator() = default;
    Entry operator*() const { return Entry{attr_of(it_.key()), it_.value()}; }
    Iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const Iterator& o) const { return it_ == o.it_; }

   private:
    friend class AttrStatsMap;
    explicit Iterator(Map::Iterator it) : it_(std::move(it)) {}
    Map::Iterator it_;
  };

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  Iterator begin() const { return Iterator(map_.begin()); }
  Iterator end() const { return Iterator(map_.end()); }

  // The statistics of attribute a, or null; valid while any copy sharing
  // the entry lives (at least while *this is unchanged).
  const AttrStats* find(tolvek_core::EntityId a) const { return map_.find(key_of(a)); }
  size_t count(tolvek_core::EntityId a) const { return find(a) != nullptr ? 1 : 0; }
  // Throws std::out_of_range when a has no entry.
  const AttrStats& at(tolvek_core::EntityId a) const;

  // Binds a to s (replacing any earlier entry), or removes a's entry.
  void set(tolvek_core::EntityId a, const AttrStats& s) { map_ = map_.insert(key_of(a), s); }
  void erase(tolvek_core::EntityId a) { map_ = map_.erase(key_of(a)); }

  // Batch edits, for building and deriving statistics (see PMap); key_of
  // gives an attribute's key in them, attr_of the attribute of a key.
  using Transient = Map::Transient;
  using Builder = Map::Builder;
  Transient transient() const { return map_.transient(); }
  static AttrStatsMap from(Map map) {
    AttrStatsMap out;
    out.map_ = std::move(map);
    return out;
  }
  static int64_t key_of(tolvek_core::EntityId a) {
    return static_cast<int64_t>(a.raw() ^ (uint64_t{1} << 63));
  }
  static tolvek_core::EntityId attr_of(int64_t key) {
    return tolvek_core::EntityId(static_cast<uint64_t>(key) ^ (uint64_t{1} << 63));
  }

  // Equal entries in the same order.
  friend bool operator==(const AttrStatsMap& x, const AttrStatsMap& y);

 private:
  Map map_;
};

struct PlannerStats {
  // One entry per attribute with at least one datom in the view.
  AttrStatsMap per_attr;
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

}  // namespace tolvek_db
