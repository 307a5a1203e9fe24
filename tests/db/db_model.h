// Test helpers for database values: datom and schema builders, and a naive
// reference model of what each view's indexes and statistics hold, written
// with ordered std containers over whole datoms (no byte keys).
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "core/attribute.h"
#include "core/datom.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/database.h"
#include "db/db_view.h"
#include "db/indexes.h"
#include "db/planner_stats.h"

namespace tolvek_db_test {

using tolvek_core::Attribute;
using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Index;
using tolvek_core::Schema;
using tolvek_core::Value;
using tolvek_db::Db;
using tolvek_db::DbView;
using tolvek_db::Indexes;

inline EntityId tx_of(uint64_t t) { return EntityId::tx_entity(t); }

inline Datom add(uint64_t e, uint64_t a, Value v, uint64_t t) {
  return Datom{EntityId(e), EntityId(a), std::move(v), tx_of(t), true};
}
inline Datom retract(uint64_t e, uint64_t a, Value v, uint64_t t) {
  return Datom{EntityId(e), EntityId(a), std::move(v), tx_of(t), false};
}

inline Attribute attr(uint64_t id, tolvek_core::ValueType type, bool indexed = false, bool no_history = false,
                      std::optional<tolvek_core::Unique> unique = std::nullopt,
                      tolvek_core::Cardinality card = tolvek_core::Cardinality::One) {
  Attribute a;
  a.id = EntityId(id);
  a.value_type = type;
  a.indexed = indexed;
  a.no_history = no_history;
  a.unique = unique;
  a.cardinality = card;
  return a;
}

// Every datom of one index, in scan order.
inline std::vector<Datom> scan(const Db& db, Index index) {
  std::vector<Datom> out;
  for (auto entry : db.datoms_prefix(index, "")) out.push_back(*entry.value);
  return out;
}

// The reference: which datoms a view shows, from the log alone.
inline std::vector<Datom> model_eavt(const std::vector<Datom>& log, DbView view, const Schema& schema,
                                     uint64_t basis_t) {
  view = tolvek_db::effective_view(view, basis_t);
  std::vector<Datom> out;
  if (view.kind() == DbView::Kind::History) {
    std::map<std::tuple<EntityId, EntityId, Value, EntityId, bool>, Datom> all;
    for (const Datom& d : log) {
      const Attribute* a = schema.get(d.a);
      if (a != nullptr && a->no_history) continue;
      all.insert_or_assign({d.e, d.a, d.v, d.tx, d.added}, d);
    }
    for (auto& [k, d] : all) out.push_back(d);
    return out;
  }
  std::map<std::tuple<EntityId, EntityId, Value>, Datom> state;
  for (const Datom& d : log) {
    if (view.kind() == DbView::Kind::AsOf && d.tx.counter() > view.t()) continue;
    if (d.added) {
      state.insert_or_assign({d.e, d.a, d.v}, d);
    } else {
      state.erase({d.e, d.a, d.v});
    }
  }
  for (auto& [k, d] : state)
    if (view.kind() != DbView::Kind::Since || d.tx.counter() > view.t()) out.push_back(d);
  return out;
}

// The other three indexes of the reference, from its EAVT contents.
inline std::vector<Datom> model_index(std::vector<Datom> eavt, Index index, const Schema& schema) {
  std::vector<Datom> out;
  for (const Datom& d : eavt) {
    if (index == Index::Avet) {
      const Attribute* a = schema.get(d.a);
      if (a == nullptr || !(a->indexed || a->unique)) continue;
    }
    if (index == Index::Vaet && d.v.kind() != Value::Kind::Ref) continue;
    out.push_back(d);
  }
  // Stable: history entries of one triple keep their (tx, added) order.
  std::stable_sort(out.begin(), out.end(), [&](const Datom& x, const Datom& y) {
    switch (index) {
      case Index::Eavt:
        return std::tie(x.e, x.a, x.v) < std::tie(y.e, y.a, y.v);
      case Index::Aevt:
        return std::tie(x.a, x.e, x.v) < std::tie(y.a, y.e, y.v);
      case Index::Avet:
        return std::tie(x.a, x.v, x.e) < std::tie(y.a, y.v, y.e);
      case Index::Vaet:
        return std::tie(x.v, x.a, x.e) < std::tie(y.v, y.a, y.e);
    }
    return false;
  });
  return out;
}

// Planner statistics of the reference, with std::set for every distinct count.
inline tolvek_db::PlannerStats model_stats(const std::vector<Datom>& eavt, const Schema& schema) {
  tolvek_db::PlannerStats s;
  std::set<EntityId> entities;
  std::map<EntityId, tolvek_db::AttrStats> per_attr;
  std::map<EntityId, std::pair<std::set<Value>, std::set<EntityId>>> sets;
  for (const Datom& d : eavt) {
    ++s.total_datoms;
    entities.insert(d.e);
    ++per_attr[d.a].count;
    sets[d.a].first.insert(d.v);
    sets[d.a].second.insert(d.e);
  }
  s.entity_count = entities.size();
  for (auto& [a, st] : per_attr) {
    st.distinct_values = sets[a].first.size();
    st.distinct_entities = sets[a].second.size();
    st.protected_ = schema.is_protected(a);
    s.per_attr.set(a, st);
  }
  return s;
}

}  // namespace tolvek_db_test
