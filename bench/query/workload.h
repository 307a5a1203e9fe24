// The query benchmarks' shared workload: 100,000 datoms over 20,000 entities
// with five attributes each (:b/name unique, :b/age, :b/score, :b/group and
// a :b/friend ring), optionally with a 4,095-node binary tree over :b/child
// for closure queries. Indexes and statistics are built before returning, so
// no benchmark times them. Also small EDN builders for writing queries.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/attribute.h"
#include "db/database.h"
#include "query/edn.h"

namespace tolvek_query::bench {

inline constexpr uint64_t kName = 100, kAge = 101, kScore = 102, kGroup = 103, kFriend = 104, kChild = 105;
inline constexpr int kEntities = 20'000;

inline Edn sym(const char* s) { return Edn::Symbol(s); }
inline Edn kw(const char* s) { return Edn::keyword(s); }
inline Edn vec(std::vector<Edn> v) { return Edn::Vector(std::move(v)); }
inline Edn lst(std::vector<Edn> v) { return Edn::List(std::move(v)); }

inline tolvek_db::Db make_workload_db(bool with_child_tree) {
  using tolvek_core::EntityId;
  using tolvek_core::Value;
  using tolvek_core::ValueType;
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
  auto attr = [&](uint64_t id, const char* name, ValueType t, bool unique = false) {
    tolvek_core::Attribute a;
    a.id = EntityId(id);
    a.value_type = t;
    if (unique) a.unique = tolvek_core::Unique::Identity;
    schema.insert(a);
    idents.insert(tolvek_core::Keyword::parse(name), EntityId(id));
  };
  attr(kName, "b/name", ValueType::Str, true);
  attr(kAge, "b/age", ValueType::Long);
  attr(kScore, "b/score", ValueType::Long);
  attr(kGroup, "b/group", ValueType::Long);
  attr(kFriend, "b/friend", ValueType::Ref);
  if (with_child_tree) attr(kChild, "b/child", ValueType::Ref);
  const EntityId tx = EntityId::tx_entity(1);
  std::vector<tolvek_core::Datom> datoms;
  datoms.reserve(5 * kEntities + (with_child_tree ? 4094 : 0));
  for (int i = 0; i < kEntities; ++i) {
    const EntityId e(10'000 + static_cast<uint64_t>(i));
    datoms.push_back({e, EntityId(kName), Value::Str("n" + std::to_string(i)), tx, true});
    datoms.push_back({e, EntityId(kAge), Value::Long(i % 100), tx, true});
    datoms.push_back({e, EntityId(kScore), Value::Long(i * 7 % 1000), tx, true});
    datoms.push_back({e, EntityId(kGroup), Value::Long(i % 50), tx, true});
    datoms.push_back({e, EntityId(kFriend),
                      Value::Ref(EntityId(10'000 + static_cast<uint64_t>((i + 1) % kEntities))), tx, true});
  }
  if (with_child_tree) {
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

}  // namespace tolvek_query::bench
