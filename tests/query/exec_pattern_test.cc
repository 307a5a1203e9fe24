// Pattern clauses: which index entries a pattern visits (observable as
// datoms_visited and fuel), exact fuel, hydration of protected values.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "db/hydrator.h"
#include "query/exec_harness.h"
#include "query/family_fixture.h"

namespace tolvek_query::test {
namespace {

using namespace family;

struct VisitCase {
  const char* name;
  const char* query;
  uint64_t visited;
  const char* answer;
};

class PatternVisits : public ::testing::TestWithParam<VisitCase> {};

// Counts follow from the fixture: 5 people with name and age, 4 parent
// refs, 14 ident datoms.
TEST_P(PatternVisits, VisitsOnlyThePrefix) {
  const auto db = family_db();
  ExecRun run(db);
  auto res = run.query(GetParam().query);
  ASSERT_TRUE(res.ok()) << res.error().display();
  EXPECT_EQ(show(*res), GetParam().answer);
  EXPECT_EQ(run.ctx().datoms_visited, GetParam().visited);
}

const VisitCase kVisits[] = {
    {"AevtForAttribute", "[:find ?e :where [?e :person/age 20]]", 5, "[1003]"},  // age not indexed
    {"AvetForUniqueValue", R"([:find ?e :where [?e :person/name "Bob"]])", 1, "[1001]"},
    {"VaetForRefValue", "[:find ?c :where [?c :person/parent 1001]]", 2, "[1003] [1004]"},
    // The entries under a prefix hold exactly its components: a text that
    // only starts a stored one matches nothing, a long names a reference.
    {"AvetForTheStartOfAValue", R"([:find ?e :where [?e :person/name "Ali"]])", 0, ""},
    {"VaetForLongValue", "[:find ?c :where [?c :person/parent 1000]]", 2, "[1001] [1002]"},
    {"EavtEntityAttribute", "[:find ?a :where [1003 :person/age ?a]]", 1, "[20]"},
    {"EavtEntityOnly", "[:find ?a :where [1000 ?a]]", 8, "[100] [101] [104] [105] [106] [110] [111]"},
    {"IdentsViaAevt", "[:find ?e :where [?e :db/ident ?v] [(= ?e 101)]]", 14, "[101]"},
    // A whole covered attribute, its value's variable sorting before or
    // after the entity's: the same entries, the same rows.
    {"CoveredAttributeValueFirst", "[:find ?e ?a :where [?e :person/name ?a] [(< ?e 1002)]]", 5,
     R"([1000 "Alice"] [1001 "Bob"])"},
    {"CoveredAttributeEntityFirst", "[:find ?e ?z :where [?e :person/name ?z] [(< ?e 1002)]]", 5,
     R"([1000 "Alice"] [1001 "Bob"])"},
};
INSTANTIATE_TEST_SUITE_P(Family, PatternVisits, ::testing::ValuesIn(kVisits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PatternVisitsInput, LongEntityInputs) {
  const auto db = family_db();
  {
    ExecRun run(db);
    run.with_input(Value::Long(-1));
    auto res = run.query("[:find ?a :in ?e :where [?e :person/age ?a]]");
    ASSERT_TRUE(res.ok());
    EXPECT_TRUE(res->empty());
    EXPECT_EQ(run.ctx().datoms_visited, 5u);
  }
  {
    ExecRun run(db);
    run.with_input(Value::Long(1001));
    auto res = run.query("[:find ?e ?a :in ?e :where [?e :person/age ?a]]");
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(show(*res), "[1001 45]");  // ?e keeps its Long
    EXPECT_EQ(run.ctx().datoms_visited, 1u);
  }
  {
    // At the value position a bound Long takes the attribute's type: a Ref,
    // so VAET finds the two children directly.
    ExecRun run(db);
    run.with_input(Value::Long(1001));
    auto res = run.query("[:find ?c :in ?p :where [?c :person/parent ?p]]");
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(show(*res), "[1003] [1004]");
    EXPECT_EQ(run.ctx().datoms_visited, 2u);
  }
}

TEST(PatternFuel, ExactBudget) {
  const auto db = family_db();
  const char* q = "[:find ?c :where [?c :person/parent ?p] [?p :person/age ?a] [(> ?a 40)]]";
  ExecRun probe(db);
  ASSERT_TRUE(probe.query(q).ok());
  const uint64_t n = probe.ctx().datoms_visited;
  ASSERT_GT(n, 4u);
  ExecRun exact(db);
  exact.fuel(n);
  auto ok = exact.query(q);
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(show(*ok), "[1001] [1002] [1003] [1004]");
  EXPECT_EQ(exact.ctx().fuel, 0u);
  ExecRun short_run(db);
  short_run.fuel(n - 1);
  EXPECT_EQ(short_run.error(q), "query fuel exhausted");
  // Four matching entries: a budget of 4 is enough (the entry that ends the
  // scan is free), 3 is not.
  ExecRun four(db), three(db);
  four.fuel(4);
  three.fuel(3);
  EXPECT_TRUE(four.query("[:find ?c :where [?c :person/parent]]").ok());
  EXPECT_EQ(four.ctx().datoms_visited, 4u);
  EXPECT_EQ(three.error("[:find ?c :where [?c :person/parent]]"), "query fuel exhausted");
}

// Scans whose rows do not come out in Row order, or repeat: the rows after
// each clause must still be sorted and distinct. Slots follow the sorted
// variable names (?a before ?e before ?p before ?z), and so does Row order.
struct OrderCase {
  const char* name;
  bool history;  // over family_history(), else family_db()
  const char* query;
  const char* rows;  // in order
};

class PatternRowOrder : public ::testing::TestWithParam<OrderCase> {};

// Eve's age corrected from 18 to 19 in a second transaction: the history
// view holds the assertion and the retraction of 18.
tolvek_db::Db family_history() {
  const EntityId tx = EntityId::tx_entity(2);
  return family_db()
      .with_transaction_at(2, 2'000,
                           {{EntityId(kEve), EntityId(kAge), Value::Long(18), tx, false},
                            {EntityId(kEve), EntityId(kAge), Value::Long(19), tx, true}})
      .with_view(tolvek_db::DbView::History());
}

TEST_P(PatternRowOrder, RowsAscendStrictly) {
  const auto db = GetParam().history ? family_history() : family_db();
  ExecRun run(db);
  auto rows = run.rows(GetParam().query);
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  const auto query = ast::parse_query(edn(GetParam().query));
  ASSERT_TRUE(query.ok());
  const std::vector<std::string> names(query->vars.begin(), query->vars.end());
  std::string seen;
  for (size_t i = 0; i < rows->size(); ++i) {
    if (i > 0) {
      EXPECT_TRUE(compare_rows((*rows)[i - 1], (*rows)[i]) < 0) << "row " << i;
      seen += " ";
    }
    seen += (*rows)[i].debug(names);
  }
  EXPECT_EQ(seen, GetParam().rows);
}

const OrderCase kOrderCases[] = {
    // A blank value: one row per value of the entity, the same row twice.
    {"BlankRepeatsEntity", false, "[:find ?e :where [?e :person/nickname _]]", "{?e Ref(EntityId(1000))}"},
    // AEVT yields entity order; the value's variable sorts first.
    {"ValueBeforeEntityUnindexed", false, "[:find ?a ?e :where [?e :person/age ?a] [(< ?a 44)]]",
     "{?a Long(18), ?e Ref(EntityId(1004))} {?a Long(20), ?e Ref(EntityId(1003))} "
     "{?a Long(43), ?e Ref(EntityId(1002))}"},
    // Input rows in ?z order each bind ?a (or ?p), a slot below ?z: the
    // extended rows are out of order across input rows.
    {"BindsBelowInputSlots", false,
     "[:find ?a ?z :where [?z :person/parent ?p] [?z :person/age ?a] [(< ?a 44)]]",
     "{?a Long(18), ?p Ref(EntityId(1001)), ?z Ref(EntityId(1004))} "
     "{?a Long(20), ?p Ref(EntityId(1001)), ?z Ref(EntityId(1003))} "
     "{?a Long(43), ?p Ref(EntityId(1000)), ?z Ref(EntityId(1002))}"},
    // History keys repeat a triple for its assertion and its retraction.
    {"HistoryRepeatsTriple", true, "[:find ?e :where [?e :person/age 18]]", "{?e Ref(EntityId(1004))}"},
    {"HistoryRepeatsTripleWithValue", true,
     "[:find ?a ?e :where [?e :person/name \"Eve\"] [?e :person/age ?a]]",
     "{?a Long(18), ?e Ref(EntityId(1004))} {?a Long(19), ?e Ref(EntityId(1004))}"},
};
INSTANTIATE_TEST_SUITE_P(Family, PatternRowOrder, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Over an index of more entries than the caches hold, lookups by a bound
// entity fetch the next rows' leaves ahead; the rows must be the ones the
// data gives. 220,000 people, every fifth with a nickname.
TEST(PatternLookups, ManyLookupsInALargeIndex) {
  auto parts = family_parts();
  constexpr uint64_t kFirst = 100'000, kPeople = 220'000;
  for (uint64_t i = 0; i < kPeople; ++i) {
    parts.add(kFirst + i, kAge, Value::Long(static_cast<int64_t>(i % 97)));
    if (i % 5 == 0) parts.add(kFirst + i, kNickname, Value::Str("x"));
  }
  const auto db = build(std::move(parts));
  ExecRun run(db);
  auto rows = run.rows(R"([:find ?e ?a :where [?e :person/nickname "x"] [?e :person/age ?a]])");
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), kPeople / 5);
  // Slots: ?a, ?e. Rows in order: by age, then entity.
  std::vector<std::pair<int64_t, uint64_t>> want;
  for (uint64_t i = 0; i < kPeople; i += 5) want.emplace_back(static_cast<int64_t>(i % 97), kFirst + i);
  std::sort(want.begin(), want.end());
  for (size_t k = 0; k < want.size(); ++k) {
    const RowRef r = (*rows)[k];
    ASSERT_TRUE(r.binds(0) && r.binds(1)) << k;
    ASSERT_EQ(r.at(0), Value::Long(want[k].first)) << k;
    ASSERT_EQ(r.at(1), ref(want[k].second)) << k;
  }
  // Every nickname entry (Alice has two more), then one age per row.
  EXPECT_EQ(run.ctx().datoms_visited, 2 + 2 * (kPeople / 5));
}

tolvek_db::Db family_with_policy(tolvek_core::MissingKeyPolicy policy) {
  auto parts = family_parts();
  tolvek_core::ProtectionClass pii = *parts.schema.class_(EntityId(kPii));
  pii.on_missing_key = policy;
  parts.schema.insert_class(pii);
  return build(std::move(parts));
}

std::shared_ptr<const tolvek_db::Hydrator> no_keys() {
  return std::make_shared<tolvek_db::Hydrator>(tolvek_db::ClassKeys{});
}

TEST(PatternHydration, PoliciesWithoutKeys) {
  {
    const auto db = family_with_policy(tolvek_core::MissingKeyPolicy::Hide);
    ExecRun run(db);
    run.hydrator(no_keys());
    auto res = run.query("[:find ?e :where [?e :person/secret ?s]]");
    ASSERT_TRUE(res.ok());
    EXPECT_TRUE(res->empty());
    EXPECT_EQ(run.ctx().datoms_visited, 1u);  // hidden, still counted
  }
  {
    const auto db = family_with_policy(tolvek_core::MissingKeyPolicy::Error);
    ExecRun run(db);
    run.hydrator(no_keys());
    EXPECT_EQ(run.error("[:find ?e :where [?e :person/secret ?s]]"),
              "protection class " + std::to_string(kPii) + " is not readable without its key");
    // Unprotected attributes never reach the hydrator.
    EXPECT_TRUE(run.query("[:find ?e :where [?e :person/age ?s]]").ok());
  }
  {
    const auto db = family_with_policy(tolvek_core::MissingKeyPolicy::Redact);
    ExecRun run(db);
    run.hydrator(no_keys());
    auto res = run.query("[:find ?s :where [1000 :person/secret ?s]]");
    ASSERT_TRUE(res.ok());
    ASSERT_EQ(res->size(), 1u);
    EXPECT_EQ(res->begin()->at(0), alice_secret());
  }
}

TEST(PatternHydration, ProtectedValueIsComparedAfterOpeningNotSoughtByKey) {
  // A plaintext value stored before the attribute became protected; the
  // class passes legacy plaintext through. Sought by value, it must be found
  // by scanning the attribute, not through a key built from the plain value
  // (which would depend on whether the attribute is indexed).
  auto parts = family_parts();
  tolvek_core::ProtectionClass pii = *parts.schema.class_(EntityId(kPii));
  pii.legacy_plaintext = tolvek_core::LegacyPlaintextPolicy::PassThrough;
  parts.schema.insert_class(pii);
  auto secret = *parts.schema.get(EntityId(kSecret));
  secret.indexed = true;
  parts.schema.insert(secret);
  parts.add(kBob, kSecret, Value::Str("hunter2"));
  const auto db = build(std::move(parts));
  ExecRun run(db);
  run.hydrator(no_keys());
  auto res = run.query(R"([:find ?e :where [?e :person/secret "hunter2"]])");
  ASSERT_TRUE(res.ok()) << res.error().display();
  EXPECT_EQ(show(*res), "[1001]");
  EXPECT_EQ(run.ctx().datoms_visited, 2u);  // both :person/secret datoms, via AEVT
}

}  // namespace
}  // namespace tolvek_query::test
