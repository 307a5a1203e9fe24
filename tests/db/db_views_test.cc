// What each view of a database value shows, against the reference model, and
// how views share their index and statistics cells.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/bootstrap.h"
#include "db/indexes.h"
#include "db/tx_instants.h"
#include "db_model.h"

namespace tolvek_db_test {
namespace {

using tolvek_core::Unique;
using tolvek_core::ValueType;

constexpr uint64_t kLong = 100;     // Long, plain
constexpr uint64_t kRefs = 101;     // Ref, cardinality many, indexed
constexpr uint64_t kNoHist = 102;   // Str, no history
constexpr uint64_t kUnique = 103;   // Long, unique identity
constexpr uint64_t kUnknown = 300;  // not in the schema

Schema test_schema() {
  Schema s;
  s.insert(attr(kLong, ValueType::Long));
  s.insert(attr(kRefs, ValueType::Ref, true, false, std::nullopt, tolvek_core::Cardinality::Many));
  s.insert(attr(kNoHist, ValueType::Str, false, true));
  s.insert(attr(kUnique, ValueType::Long, false, false, Unique::Identity));
  return s;
}

// Transactions t = 1..5, each with its datoms (the tx field is set from t).
struct LogCase {
  const char* name;
  std::vector<std::vector<std::tuple<bool, uint64_t, uint64_t, Value>>> txs;  // added, e, a, v
};

// Transaction i of the case gets t = i + 1 and the instant 1000 * t. An empty list still makes a
// transaction, so every case with five lists ends at basis 5.
Db apply_all(const LogCase& c) {
  Db db{test_schema()};
  for (size_t i = 0; i < c.txs.size(); ++i) {
    const uint64_t t = i + 1;
    std::vector<Datom> datoms;
    for (const auto& [added, e, a, v] : c.txs[i])
      datoms.push_back(added ? add(e, a, v, t) : retract(e, a, v, t));
    db = db.with_transaction_at(t, 1000 * static_cast<int64_t>(t), std::move(datoms));
  }
  return db;
}

std::vector<Datom> log_of(const Db& db) {
  std::vector<Datom> out;
  for (const auto& d : db.recorded()) out.push_back(*d);
  return out;
}

// The bounds run from 0 to 6, one step beyond either end of the log's t 1 to 5. AsOf(0) shows
// nothing, Since(0) leaves nothing out, and AsOf(6) lies above the basis. With the current and
// history views that makes 16.
std::vector<DbView> all_views() {
  std::vector<DbView> v{DbView::Current(), DbView::History()};
  for (uint64_t t = 0; t <= 6; ++t) {
    v.push_back(DbView::AsOf(t));
    v.push_back(DbView::Since(t));
  }
  return v;
}

// Compares the four index scans and the statistics with the model. The model's EAVT list is
// computed once from the log, and the other orders and the counts are derived from it, so a wrong
// view shows up in several checks at once.
void expect_matches_model(const Db& db, const std::string& what) {
  const std::vector<Datom> log = log_of(db);
  const std::vector<Datom> eavt = model_eavt(log, db.view(), db.schema(), db.basis_t());
  for (Index index : {Index::Eavt, Index::Aevt, Index::Avet, Index::Vaet})
    EXPECT_EQ(scan(db, index), model_index(eavt, index, db.schema()))
        << what << " index " << static_cast<int>(index);
  EXPECT_EQ(db.planner_stats(), model_stats(eavt, db.schema())) << what;
}

// Shorthands for one entry of a LogCase: A asserts and R retracts, which sets the first tuple
// field to true or false.
const auto A = [](uint64_t e, uint64_t a, Value v) { return std::make_tuple(true, e, a, std::move(v)); };
const auto R = [](uint64_t e, uint64_t a, Value v) { return std::make_tuple(false, e, a, std::move(v)); };

// Each case has five transactions, one inner list each. In the first, entity 1 holds 1 as of t 1
// and 2, nothing as of t 3 and 4, and 2 as of t 5; history keeps all three datoms. Retracting an
// absent triple changes no state but still shows in history. The order inside a list matters: in
// the sixth case the retraction comes first, so the triple is present after t 2.
const LogCase kCases[] = {
    {"assert, retract, assert again",
     {{A(1, kLong, Value::Long(1))}, {}, {R(1, kLong, Value::Long(1))}, {}, {A(1, kLong, Value::Long(2))}}},
    {"same triple asserted twice",
     {{A(1, kLong, Value::Long(5))}, {}, {}, {A(1, kLong, Value::Long(5))}, {}}},
    {"retracting an absent triple", {{}, {R(1, kLong, Value::Long(9))}, {}, {}, {}}},
    {"no-history attribute",
     {{A(2, kNoHist, Value::Str("a"))},
      {R(2, kNoHist, Value::Str("a"))},
      {A(2, kNoHist, Value::Str("b"))},
      {},
      {}}},
    {"cardinality-many references",
     {{A(3, kRefs, Value::Ref(EntityId(1))), A(3, kRefs, Value::Ref(EntityId(2)))},
      {R(3, kRefs, Value::Ref(EntityId(1)))},
      {},
      {},
      {A(4, kRefs, Value::Ref(EntityId(1)))}}},
    {"retract and assert in one transaction",
     {{A(1, kLong, Value::Long(1))}, {R(1, kLong, Value::Long(1)), A(1, kLong, Value::Long(1))}, {}, {}, {}}},
    {"unique attribute",
     {{A(5, kUnique, Value::Long(7))},
      {},
      {A(6, kUnique, Value::Long(8))},
      {R(5, kUnique, Value::Long(7))},
      {}}},
    {"attribute outside the schema",
     {{A(7, kUnknown, Value::Ref(EntityId(5)))}, {R(7, kUnknown, Value::Ref(EntityId(5)))}, {}, {}, {}}},
    {"only transaction instants", {{}, {}, {}, {}, {}}},
};

TEST(DbViewsTest, EveryViewMatchesTheReferenceModel) {
  for (const LogCase& c : kCases) {
    const Db db = apply_all(c);
    ASSERT_EQ(db.basis_t(), 5u);
    for (DbView v : all_views()) {
      const Db view = db.with_view(v);
      // A view limits what is shown and leaves the basis alone, even for AsOf(0).
      EXPECT_EQ(view.basis_t(), 5u);
      expect_matches_model(view, std::string(c.name) + " / " + v.debug());
    }
  }
}

TEST(DbViewsTest, ViewsDoNotStack) {
  const Db db = apply_all(kCases[0]);
  // The second view replaces the first. If they were combined, nothing could be both at or before
  // t 2 and after t 3, and the scan would be empty.
  const Db stacked = db.as_of(2).since(3);
  EXPECT_EQ(stacked.view(), DbView::Since(3));
  EXPECT_EQ(scan(stacked, Index::Eavt), scan(db.since(3), Index::Eavt));
  // The fact asserted at t 5 is shown although the as-of view had ended at 2.
  EXPECT_EQ(stacked.values(EntityId(1), EntityId(kLong)), std::vector<Value>{Value::Long(2)});
}

TEST(DbViewsTest, ReassertedTripleIsCarriedByTheLaterAssertion) {
  // The triple is asserted at t 1 and again at t 4. Since(2) shows it only because the current
  // state keeps the datom of the later assertion; with the one from t 1 it would be left out.
  const Db since = apply_all(kCases[1]).since(2);
  const std::vector<Datom> eavt = scan(since, Index::Eavt);
  bool found = false;
  for (const Datom& d : eavt)
    if (d.a == EntityId(kLong)) found = (d.tx == tx_of(4));
  EXPECT_TRUE(found);
}

TEST(DbViewsTest, HistoryOrdersRetractionBeforeAssertionOfOneTransaction) {
  const Db h = apply_all(kCases[5]).history();
  std::vector<std::pair<uint64_t, bool>> seen;
  // The prefix fixes entity, attribute and value, so the scan returns just the history of this one
  // triple, in order of transaction and then retraction before assertion.
  for (auto e : h.datoms_prefix(
           Index::Eavt, tolvek_db::key_prefix(Index::Eavt, EntityId(1), EntityId(kLong), Value::Long(1))))
    seen.emplace_back(e.value->tx.counter(), e.value->added);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, bool>>{{1, true}, {2, false}, {2, true}}));
  EXPECT_EQ(h.values(EntityId(1), EntityId(kLong)).size(), 3u);  // one value per datom
}

TEST(DbViewsTest, DebugNames) {
  EXPECT_EQ(DbView::Current().debug(), "Current");
  EXPECT_EQ(DbView::AsOf(5).debug(), "AsOf(5)");
  EXPECT_EQ(DbView::Since(3).debug(), "Since(3)");
  EXPECT_EQ(DbView::History().debug(), "History");
  EXPECT_EQ(DbView::History().number(), 3);
}

// --- cells -----------------------------------------------------------------

Db ten_transactions() {
  // Transaction t asserts the value 1 on entity t, so each one adds a fact of its own and the
  // basis ends at 10.
  Db db{test_schema()};
  for (uint64_t t = 1; t <= 10; ++t)
    db = db.with_transaction_at(t, 100 * static_cast<int64_t>(t), {add(t, kLong, Value::Long(1), t)});
  return db;
}

TEST(DbCellsTest, EqualEffectiveViewsShareCells) {
  const Db db = ten_transactions();
  struct Case {
    const char* name;
    Db view;
    bool shares;
  };
  // A view shares cells when it shows the same as the current value. With basis 10, as_of(99)
  // excludes nothing and neither does since(0), while since(1) already drops the facts of t 1.
  // None of the cases may build anything, as the check after the loop expects the indexes to be
  // unbuilt.
  const Case cases[] = {
      {"as_of(basis)", db.as_of(10), true},
      {"as_of(above basis)", db.as_of(99), true},
      {"since(0)", db.since(0), true},
      {"as_of(3)", db.as_of(3), false},
      {"since(1)", db.since(1), false},
      {"history", db.history(), false},
      {"copy", Db(db), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.view.shares_indexes_with(db), c.shares) << c.name;
    EXPECT_EQ(c.view.shares_stats_with(db), c.shares) << c.name;
  }
  // Building through a sharing view builds for the current value.
  EXPECT_FALSE(db.indexes_built());
  const Db as_of = db.as_of(10);
  // Equal addresses show that one build serves both values, which equal contents would not prove.
  EXPECT_EQ(&as_of.indexes(), &db.indexes());
  EXPECT_EQ(&as_of.planner_stats(), &db.planner_stats());
  EXPECT_FALSE(db.as_of(3).indexes_built());
}

TEST(DbCellsTest, SameViewIsAPlainCopyAndOtherViewsGetNewCells) {
  const Db five = ten_transactions().as_of(5);
  five.indexes();
  // Asking for the view a value already has keeps its cells, including the indexes built just
  // above.
  const Db again = five.as_of(5);
  EXPECT_TRUE(again.shares_indexes_with(five));
  EXPECT_TRUE(again.indexes_built());
  // The new view starts from the whole log and not from what as_of(5) shows, so the basis is still
  // 10.
  const Db three = five.as_of(3);
  EXPECT_FALSE(three.shares_indexes_with(five));
  EXPECT_FALSE(three.indexes_built());
  EXPECT_EQ(three.basis_t(), 10u);
}

TEST(DbCellsTest, WithNamingKeepsBuiltCells) {
  Db db = ten_transactions();
  // The address is kept to show later that the renamed value holds the very same maps and not a
  // rebuilt copy.
  const Indexes* maps = &db.indexes();
  db.planner_stats();
  tolvek_db::Idents idents;
  idents.insert(tolvek_core::Keyword(std::string("person"), "name"), EntityId(kLong));
  // db is moved from here and not used again; the cells live on in named.
  Db named = std::move(db).with_naming(idents, tolvek_core::KeywordInterner());
  EXPECT_TRUE(named.indexes_built());
  EXPECT_TRUE(named.stats_built());
  EXPECT_EQ(&named.indexes(), maps);
  EXPECT_EQ(named.idents().entid(tolvek_core::Keyword(std::string("person"), "name")), EntityId(kLong));
  // Only :person/name was passed in, so the built-in names must have been added by with_naming.
  EXPECT_EQ(named.idents().entid(tolvek_core::Keyword(std::string("db"), "ident")), EntityId(10));
}

TEST(DbCellsTest, WithNamingDropsCellsBuiltWithoutTheBuiltIns) {
  // Db() holds no built-in attributes, so :db/txInstant is not covered until
  // the built-ins arrive; keeping its AVET would then disagree with a rebuild.
  Db db = Db().with_transaction_at(1, 42, {});
  // Position 2 is AVET. It is empty because, without the built-in attributes, no attribute in the
  // schema is indexed or unique.
  EXPECT_TRUE(db.indexes()[2].empty());
  Db named = std::move(db).with_naming(tolvek_db::Idents(), tolvek_core::KeywordInterner());
  EXPECT_FALSE(named.indexes_built());
  // This read builds the indexes again, now with the built-ins: the single entry is the instant 42
  // of t 1.
  EXPECT_EQ(named.indexes()[2].size(), 1u);
}

TEST(DbCellsTest, ConcurrentFirstReadsBuildOnce) {
  const Db db = ten_transactions();
  constexpr int kThreads = 8;
  std::vector<const Indexes*> seen(kThreads);
  std::vector<const tolvek_db::PlannerStats*> stats(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread owns a copy made on the main thread. Even ones hold the current value and odd
    // ones as_of(10), which shares its cells, so the race runs across two views of one value.
    threads.emplace_back([&, i, copy = (i % 2 == 0 ? db : db.as_of(10))] {
      ready.fetch_add(1);
      // Spins until all eight threads have started, so that their first reads overlap as far as
      // possible.
      while (ready.load() < kThreads) {
      }
      seen[i] = &copy.indexes();
      stats[i] = &copy.planner_stats();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) {
    // One shared address per kind means that no thread ended up with a build of its own.
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(stats[i], stats[0]);
  }
}

TEST(DbConstructionTest, DefaultAndSchemaConstructors) {
  const Db empty;
  EXPECT_EQ(empty.basis_t(), 0u);
  EXPECT_TRUE(empty.schema().attrs().empty());
  EXPECT_TRUE(empty.idents().by_id().empty());
  EXPECT_EQ(empty.view(), DbView::Current());
  EXPECT_EQ(empty.stats(), (tolvek_db::DbCounts{0, 0, 0}));

  const Db with_schema{test_schema()};
  // The schema constructor adds the built-in attributes, here :db/ident with id 10, to those
  // passed in, but it adds no names.
  EXPECT_NE(with_schema.schema().get(EntityId(10)), nullptr);
  EXPECT_NE(with_schema.schema().get(EntityId(kLong)), nullptr);
  EXPECT_TRUE(with_schema.idents().by_id().empty());
}

TEST(DbConstructionTest, SnapshotKeepsOrderAndReadsInstants) {
  // Only the second datom counts as a transaction instant. The attribute alone is not enough: the
  // entity must be the datom's own transaction, in the transaction partition, and the value must
  // be an instant.
  std::vector<Datom> datoms = {
      add(1, kLong, Value::Long(3), 2),
      Datom{tx_of(2), EntityId(50), Value::Instant(200), tx_of(2), true},
      Datom{tx_of(3), EntityId(50), Value::Instant(300), tx_of(2), true},        // not about its own tx
      Datom{EntityId(9), EntityId(50), Value::Instant(900), EntityId(9), true},  // not partition 1
      Datom{tx_of(4), EntityId(50), Value::Long(400), tx_of(4), true},           // not an instant
  };
  const Db db = Db::from_current_snapshot(7, test_schema(), tolvek_db::Idents(),
                                          tolvek_core::KeywordInterner(), datoms);
  // The basis is the 7 passed in and is not derived from the datoms, whose highest transaction is
  // 4.
  EXPECT_EQ(db.basis_t(), 7u);
  // Unlike applying a transaction, loading a snapshot appends no instant and keeps the given
  // order.
  ASSERT_EQ(db.recorded().size(), datoms.size());
  for (size_t i = 0; i < datoms.size(); ++i) EXPECT_EQ(*db.recorded()[i], datoms[i]);
  EXPECT_EQ(db.instants().debug(), "TxInstants { by_instant: {200: 2} }");
  EXPECT_EQ(db.idents().entid(tolvek_core::Keyword(std::string("db"), "txInstant")), EntityId(50));
}

}  // namespace
}  // namespace tolvek_db_test
