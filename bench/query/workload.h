// The query benchmarks' shared workload: 100,000 datoms over 20,000 entities
// with five attributes each (:b/name unique, :b/age, :b/score, :b/group and
// a :b/friend ring), optionally with a 4,095-node binary tree over :b/child
// for closure queries. A Workload scales the same generator (entity count),
// indexes :b/age and :b/group, sets the number of groups and adds chains
// over :b/next. Indexes and statistics are built before returning, so no
// benchmark times them. Also small EDN builders for writing queries.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/attribute.h"
#include "db/database.h"
#include "query/edn_names.h"

namespace tolvek_query::bench {

inline constexpr uint64_t kName = 100, kAge = 101, kScore = 102, kGroup = 103, kFriend = 104, kChild = 105,
                          kNext = 106;
inline constexpr int kEntities = 20'000;

// The generator's knobs; the defaults give the 100,000-datom value.
struct Workload {
  int entities = kEntities;
  // A 4,095-node binary tree over :b/child.
  bool child_tree = false;
  // :b/age and :b/group in AVET.
  bool indexed = false;
  // :b/group of entity i is i % groups.
  int groups = 50;
  // Chains of `chain_links` :b/next links each, on entities of their own.
  int chains = 0;
  int chain_links = 0;
};

inline Edn sym(const char* s) { return Edn::Symbol(s); }
inline Edn kw(const char* s) { return Edn::keyword(s); }
inline Edn vec(std::vector<Edn> v) { return Edn::Vector(std::move(v)); }
inline Edn lst(std::vector<Edn> v) { return Edn::List(std::move(v)); }

inline tolvek_db::Db make_workload_db(const Workload& w) {
  using tolvek_core::EntityId;
  using tolvek_core::Value;
  using tolvek_core::ValueType;
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
  auto attr = [&](uint64_t id, const char* name, ValueType t, bool unique = false, bool indexed = false) {
    tolvek_core::Attribute a;
    a.id = EntityId(id);
    a.value_type = t;
    a.indexed = indexed;
    if (unique) a.unique = tolvek_core::Unique::Identity;
    schema.insert(a);
    idents.insert(tolvek_core::Keyword::parse(name), EntityId(id));
  };
  attr(kName, "b/name", ValueType::Str, true);
  attr(kAge, "b/age", ValueType::Long, false, w.indexed);
  attr(kScore, "b/score", ValueType::Long);
  attr(kGroup, "b/group", ValueType::Long, false, w.indexed);
  attr(kFriend, "b/friend", ValueType::Ref);
  if (w.child_tree) attr(kChild, "b/child", ValueType::Ref);
  if (w.chains > 0) attr(kNext, "b/next", ValueType::Ref);
  const EntityId tx = EntityId::tx_entity(1);
  const auto n = static_cast<uint64_t>(w.entities);
  std::vector<tolvek_core::Datom> datoms;
  datoms.reserve(5 * n + (w.child_tree ? 4094 : 0) + static_cast<uint64_t>(w.chains * w.chain_links));
  for (uint64_t i = 0; i < n; ++i) {
    const EntityId e(10'000 + i);
    const auto li = static_cast<int64_t>(i);
    datoms.push_back({e, EntityId(kName), Value::Str("n" + std::to_string(i)), tx, true});
    datoms.push_back({e, EntityId(kAge), Value::Long(li % 100), tx, true});
    datoms.push_back({e, EntityId(kScore), Value::Long(li * 7 % 1000), tx, true});
    datoms.push_back({e, EntityId(kGroup), Value::Long(li % w.groups), tx, true});
    datoms.push_back({e, EntityId(kFriend), Value::Ref(EntityId(10'000 + (i + 1) % n)), tx, true});
  }
  for (int c = 0; c < w.chains; ++c) {
    const uint64_t base = 5'000'000 + static_cast<uint64_t>(c) * 1'000;
    for (uint64_t l = 0; l < static_cast<uint64_t>(w.chain_links); ++l)
      datoms.push_back({EntityId(base + l), EntityId(kNext), Value::Ref(EntityId(base + l + 1)), tx, true});
  }
  if (w.child_tree) {
    for (uint64_t n = 1; n < 2048; ++n) {
      datoms.push_back(
          {EntityId(100'000 + n), EntityId(kChild), Value::Ref(EntityId(100'000 + 2 * n)), tx, true});
      datoms.push_back(
          {EntityId(100'000 + n), EntityId(kChild), Value::Ref(EntityId(100'000 + 2 * n + 1)), tx, true});
    }
  }
  auto db =
      tolvek_db::Db::from_current_snapshot(1, std::move(schema), std::move(idents), {}, std::move(datoms));
  db.planner_stats();
  return db;
}

inline tolvek_db::Db make_workload_db(bool with_child_tree) {
  Workload w;
  w.child_tree = with_child_tree;
  return make_workload_db(w);
}

}  // namespace tolvek_query::bench
