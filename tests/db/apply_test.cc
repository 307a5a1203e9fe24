// Transaction application: instants, schema derivation, and the value left
// behind by older transactions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/bootstrap.h"
#include "db/indexes.h"
#include "db/tx_instants.h"
#include "db_model.h"

namespace tolvek_db_test {
namespace {

using tolvek_core::Keyword;
using tolvek_core::KeywordInterner;
using tolvek_core::ValueType;

// The id of :db/txInstant among the built-in attributes.
constexpr uint64_t kInst = 50;

// Entity and tx are the same transaction entity, so the datom states the instant of its own
// transaction.
Datom instant_datom(uint64_t t, int64_t ms, bool added = true) {
  return Datom{tx_of(t), EntityId(kInst), Value::Instant(ms), tx_of(t), added};
}

TEST(WithTransactionTest, InstantCases) {
  struct Row {
    const char* name;
    std::vector<Datom> datoms;
    size_t appended;   // datoms the log grows by
    int64_t recorded;  // the instant recorded for t 1
  };
  // The fallback instant 500 is appended only when the datoms leave the transaction without one of
  // its own. In the third row 77 is asserted and then retracted, so both datoms stay in the log
  // and the fallback makes 3. In the fourth row the retraction names 78, so 77 stands.
  const Row rows[] = {
      {"no datoms: only the instant", {}, 1, 500},
      {"own instant asserted", {instant_datom(1, 77)}, 1, 77},
      {"own instant asserted and retracted", {instant_datom(1, 77), instant_datom(1, 77, false)}, 3, 500},
      {"another instant retracted", {instant_datom(1, 77), instant_datom(1, 78, false)}, 2, 77},
      {"instant of another transaction", {instant_datom(2, 77)}, 2, 500},
      {"last assertion wins", {instant_datom(1, 70), instant_datom(1, 71)}, 2, 71},
  };
  for (const Row& r : rows) {
    const Db db = Db(Schema()).with_transaction_at(1, 500, r.datoms);
    EXPECT_EQ(db.recorded().size(), r.appended) << r.name;
    EXPECT_EQ(db.instants().basis_at(r.recorded), 1u) << r.name;
    EXPECT_EQ(db.instants().by_instant().size(), 1u) << r.name;
    EXPECT_EQ(db.basis_t(), 1u) << r.name;
    // When an instant was added, it must come after the caller's datoms.
    if (r.appended > r.datoms.size()) {
      EXPECT_EQ(*db.recorded().back(), instant_datom(1, 500)) << r.name;
    }
  }
}

TEST(WithTransactionTest, InstantsToBasis) {
  Db db{Schema()};
  const std::pair<uint64_t, int64_t> txs[] = {{1, 100}, {2, 200}, {3, 200}, {4, 150}, {5, 400}};
  for (auto [t, ms] : txs) db = db.with_transaction_at(t, ms, {});
  struct Row {
    int64_t instant;
    uint64_t t;
  };
  // The lookup takes the entry with the greatest instant at or before the given one, not the
  // greatest t. For 399 that is the entry at 200, which gives t 3 although t 4 is later in the
  // log. Before the first entry the answer is t 0.
  const Row rows[] = {
      {99, 0},             // before every transaction
      {100, 1},            // inclusive
      {149, 1}, {150, 4},  // instants need not grow with t
      {199, 4}, {200, 3},  // two transactions share 200: the larger t
      {399, 3}, {400, 5}, {INT64_MAX, 5}, {INT64_MIN, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(db.as_of_instant(r.instant).view(), DbView::AsOf(r.t)) << r.instant;
    EXPECT_EQ(db.since_instant(r.instant).view(), DbView::Since(r.t)) << r.instant;
  }
  EXPECT_EQ(db.instants().debug(), "TxInstants { by_instant: {100: 1, 150: 4, 200: 3, 400: 5} }");
}

TEST(WithTransactionTest, OlderValuesAreUnchanged) {
  Schema s;
  s.insert(attr(100, ValueType::Long, true));
  const Db v1 = Db(s).with_transaction_at(1, 10, {add(1, 100, Value::Long(1), 1)});
  // This scan also builds the indexes of v1, without which v2 would have none to carry over.
  const std::vector<Datom> before = scan(v1, Index::Eavt);
  // A copy, not a reference, so the later comparison is against the state before v2 was made.
  const auto stats = v1.planner_stats();
  const Db v2 =
      v1.with_transaction_at(2, 20, {retract(1, 100, Value::Long(1), 2), add(2, 100, Value::Long(2), 2)});
  EXPECT_TRUE(v2.indexes_built());  // carried over incrementally
  EXPECT_EQ(scan(v1, Index::Eavt), before);
  EXPECT_EQ(v1.planner_stats(), stats);
  // The asserted datom and the instant added for t 1.
  EXPECT_EQ(v1.recorded().size(), 2u);
  EXPECT_EQ(v1.basis_t(), 1u);
  EXPECT_EQ(v2.values(EntityId(2), EntityId(100)), std::vector<Value>{Value::Long(2)});
  EXPECT_TRUE(v2.values(EntityId(1), EntityId(100)).empty());
}

class NamingTest : public ::testing::Test {
 protected:
  // Ends with the indexes built, since a later transaction can only carry over indexes that exist.
  NamingTest() {
    Idents ids;
    db = Db(Schema()).with_naming(ids, interner);
    db = db.with_transaction_at(1, 10, {add(1, 100, Value::Long(1), 1)});
    db.indexes();
  }
  Value k(const char* ns, const char* name) {
    // The value's interner is the one that issued keyword ids; intern into a
    // copy and install it, as the peer connection does.
    KeywordInterner copy = db.interner();
    const uint64_t id = copy.intern(Keyword(std::string(ns), std::string(name)));
    db = Db(db).with_naming(db.idents(), copy);
    return Value::Keyword(id);
  }
  using Idents = tolvek_db::Idents;
  KeywordInterner interner;
  Db db;
};

TEST_F(NamingTest, IdentOutsidePartitionZeroKeepsIncrementalIndexes) {
  // The partition number sits above the low 42 bits, so this is entity 1 of partition 2.
  const uint64_t e = (uint64_t{2} << 42) | 1;
  const Value name = k("color", "red");
  db.indexes();
  // Attribute 10 is :db/ident, so this datom names the entity :color/red.
  const Db next = db.with_transaction_at(2, 20, {add(e, 10, name, 2)});
  EXPECT_TRUE(next.indexes_built());
  EXPECT_EQ(next.idents().entid(Keyword(std::string("color"), "red")), EntityId(e));
  EXPECT_FALSE(db.idents().entid(Keyword(std::string("color"), "red")).has_value());
}

TEST_F(NamingTest, PartitionZeroSchemaChangeRebuilds) {
  const Value type = k("db.type", "long");
  db.indexes();
  // Entity 200 has no bits above the low 42, so it is in partition 0. Giving it a value type
  // through attribute 40 makes it an attribute in the derived schema, and the new value starts
  // without indexes.
  const Db next = db.with_transaction_at(2, 20, {add(200, 40, type, 2)});
  EXPECT_FALSE(next.indexes_built());
  EXPECT_NE(next.schema().get(EntityId(200)), nullptr);
}

TEST_F(NamingTest, UniqueAttributeOutsidePartitionZeroIsInAvet) {
  // Defining a unique attribute on an entity outside partition 0 changes
  // coverage; the new value's AVET must hold that attribute's datoms.
  const uint64_t a = (uint64_t{2} << 42) | 7;
  const Value type = k("db.type", "long");
  const Value identity = k("db.unique", "identity");
  // The value 5 is stored while the attribute is still undefined, so the indexes built next do not
  // hold it in AVET. The transaction at t 3 then defines the attribute, and the lookup must find
  // this earlier datom.
  db = db.with_transaction_at(2, 20, {add(1, a, Value::Long(5), 2)});
  db.indexes();
  const Db next = db.with_transaction_at(3, 30, {add(a, 40, type, 3), add(a, 42, identity, 3)});
  EXPECT_TRUE(tolvek_db::avet_covered(next.schema(), EntityId(a)));
  EXPECT_EQ(next.lookup(EntityId(a), Value::Long(5)), EntityId(1));
  // Going through the history view, which does not share cells with next, gives a current value
  // that builds its AVET afresh from the log, to compare with the one next holds.
  EXPECT_EQ(scan(next, Index::Avet), scan(next.history().with_view(DbView::Current()), Index::Avet));
}

}  // namespace
}  // namespace tolvek_db_test
