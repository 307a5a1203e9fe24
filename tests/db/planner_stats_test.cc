// Planner statistics: the estimate table and the counts of small views.
#include <gtest/gtest.h>

#include "db_model.h"

namespace tolvek_db_test {
namespace {

using tolvek_db::AttrStats;
using tolvek_db::PlannerStats;

// The fields of AttrStats are count, distinct values, distinct entities and the protected flag.
PlannerStats sample() {
  PlannerStats s;
  s.total_datoms = 10;
  s.entity_count = 4;
  s.per_attr.set(EntityId(1), AttrStats{10, 5, 4, false});  // 10 datoms, 5 values
  s.per_attr.set(EntityId(2), AttrStats{10, 5, 4, true});   // the same, protected
  s.per_attr.set(EntityId(3), AttrStats{3, 3, 1, false});   // 3 datoms on one entity
  s.per_attr.set(EntityId(4), AttrStats{0, 0, 0, false});   // zero divisors
  return s;
}

TEST(PlannerStatsTest, Estimates) {
  const PlannerStats s = sample();
  const PlannerStats empty;
  struct Row {
    const char* name;
    // A reference to one of the two locals above, which must outlive the table.
    const PlannerStats& stats;
    bool e;
    std::optional<EntityId> a;
    bool v;
    uint64_t want;
  };
  // Divisions round down. An entity alone gives 10 / 4 = 2, also when its attribute has no entry.
  // Entity and attribute give 3 / 1 = 3, and a value in addition does not lower that. Attribute
  // and value give 10 / 5 = 2, but a protected attribute keeps its full count of 10. No result is
  // below 1, even for empty statistics.
  const Row rows[] = {
      {"nothing given", s, false, std::nullopt, false, 10},
      {"value alone does not help", s, false, std::nullopt, true, 10},
      {"entity only", s, true, std::nullopt, false, 2},
      {"entity, attribute without entry", s, true, EntityId(9), false, 2},
      {"entity and attribute", s, true, EntityId(3), false, 3},
      {"entity, attribute and value", s, true, EntityId(3), true, 3},
      {"attribute without datoms", s, false, EntityId(9), true, 1},
      {"attribute and value", s, false, EntityId(1), true, 2},
      {"attribute and value, protected", s, false, EntityId(2), true, 10},
      {"attribute only", s, false, EntityId(1), false, 10},
      {"zero divisors count as 1, result at least 1", s, false, EntityId(4), true, 1},
      {"zero entity divisor", s, true, EntityId(4), false, 1},
      {"empty: nothing given", empty, false, std::nullopt, false, 1},
      {"empty: entity given", empty, true, std::nullopt, true, 1},
      {"empty: attribute given", empty, false, EntityId(1), true, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(r.stats.estimate(r.e, r.a, r.v), r.want) << r.name;
}

TEST(PlannerStatsTest, EmptyViewCountsNothing) {
  const Db db;
  EXPECT_EQ(db.planner_stats(), PlannerStats());
  EXPECT_EQ(db.stats(), (tolvek_db::DbCounts{0, 0, 0}));
  EXPECT_EQ(db.history().stats(), (tolvek_db::DbCounts{0, 0, 0}));
}

TEST(PlannerStatsTest, HistoryCountsAssertionAndRetraction) {
  Schema s;
  s.insert(attr(100, tolvek_core::ValueType::Long));
  // This entry is what makes the protected flag true in the history statistics below.
  s.set_protection(EntityId(100), tolvek_core::ProtectionTimeline{{{1, EntityId(7)}}});
  const Db db = Db(s)
                    .with_transaction_at(1, 10, {add(1, 100, Value::Long(1), 1)})
                    .with_transaction_at(2, 20, {retract(1, 100, Value::Long(1), 2)});
  const PlannerStats h = db.history().planner_stats();
  // The assertion and the retraction count as two datoms, but they share one value and one entity.
  EXPECT_EQ(h.per_attr.at(EntityId(100)), (AttrStats{2, 1, 1, true}));
  // Once its last datom is retracted, an attribute has no entry at all in the current view, rather
  // than an entry with zeros.
  EXPECT_EQ(db.planner_stats().per_attr.count(EntityId(100)), 0u);
  // Current view: the two transaction instants on two transaction entities.
  EXPECT_EQ(db.stats(), (tolvek_db::DbCounts{2, 2, 1}));
  // Four datoms: two instants, the assertion and the retraction. Three entities: two transactions
  // and entity 1. Two attributes: the one for instants and 100.
  EXPECT_EQ(db.history().stats(), (tolvek_db::DbCounts{4, 3, 2}));
}

// Pins the exact text, so renaming or reordering a field in debug() fails here.
TEST(PlannerStatsTest, DebugForm) {
  PlannerStats s;
  s.total_datoms = 3;
  s.entity_count = 1;
  s.per_attr.set(EntityId(10), AttrStats{3, 2, 1, false});
  EXPECT_EQ(s.debug(),
            "PlannerStats { per_attr: {EntityId(10): AttrStats { count: 3, distinct_values: 2, "
            "distinct_entities: 1, protected: false }}, total_datoms: 3, entity_count: 1 }");
}

}  // namespace
}  // namespace tolvek_db_test
