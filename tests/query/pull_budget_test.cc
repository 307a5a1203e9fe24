// The work bounds of a pull: inside a query every index entry a pull visits
// is charged to the run's fuel, and one pull expands at most
// kMaxPullEntities entities. A pull renders an entity once per path that
// reaches it, so a small graph can ask for exponentially many expansions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ast_test_text.h"
#include "family_fixture.h"
#include "query/pull/pull.h"
#include "run_harness.h"

namespace tolvek_query::test {
namespace {

using namespace family;  // NOLINT: entity and attribute names read as the fixture's
using tolvek_core::EntityId;

constexpr uint64_t kLevel = 120;      // :d/level  long
constexpr uint64_t kNext = 121;       // :d/next   ref, many
constexpr uint64_t kDagStart = 5000;  // the two nodes of level i are kDagStart + 2i and + 2i + 1
constexpr uint64_t kLevels = 40;

// 80 entities in 40 levels of two; each node refers to both nodes of the
// next level, so a node of level 0 reaches the last level by 2^39 paths.
const tolvek_db::Db& dag() {
  static const tolvek_db::Db db = [] {
    auto parts = family_parts();
    parts.schema.insert(family_attr(kLevel, ValueType::Long));
    parts.schema.insert(family_attr(kNext, ValueType::Ref, Cardinality::Many));
    for (const auto& [id, text] : {std::pair{kLevel, "d/level"}, std::pair{kNext, "d/next"}}) {
      const Keyword kw = Keyword::parse(text);
      parts.idents.insert(kw, EntityId(id));
      parts.add(id, 10 /* :db/ident */, Value::Keyword(parts.interner.intern(kw)));
    }
    for (uint64_t level = 0; level < kLevels; ++level) {
      for (uint64_t k = 0; k < 2; ++k) {
        const uint64_t e = kDagStart + 2 * level + k;
        parts.add(e, kLevel, Value::Long(static_cast<int64_t>(level)));
        if (level + 1 == kLevels) continue;
        for (uint64_t n = 0; n < 2; ++n)
          parts.add(e, kNext, Value::Ref(EntityId(kDagStart + 2 * level + 2 + n)));
      }
    }
    return build(std::move(parts));
  }();
  return db;
}

std::string pull_error(const char* pattern) {
  auto r = pull::pull_with(dag(), edn(pattern), EntityId(kDagStart), nullptr);
  return r.ok() ? "ok" : r.error().display();
}

TEST(PullBudget, ExponentialPullInAQueryRunsOutOfFuel) {
  QueryRunner runner;
  runner.source("$dag", dag());
  ExecOptions options;
  options.fuel = 1'000'000;
  EXPECT_EQ(runner.text("[:find (pull ?e [:d/level {:d/next ...}]) :where [?e :d/level 0]]", {"$dag"},
                        std::move(options)),
            "error: query fuel exhausted");
}

TEST(PullBudget, OnePullExpandsAtMostAMillionEntities) {
  // Depth 18 from one node expands 2^19 - 1 = 524,287 entities: allowed.
  EXPECT_EQ(pull_error("[:d/level {:d/next 18}]"), "ok");
  // Unbounded recursion asks for 2^40 - 1.
  EXPECT_EQ(pull_error("[:d/level {:d/next ...}]"), "unsupported: pull expanded more than 1000000 entities");
}

// Fuel charged by a pull in :find: exactly the entries it visits (EAVT of
// each entity expanded, VAET of reverse references), on top of the pattern
// scans. datoms_visited still counts the pattern scans alone.
TEST(PullBudget, PullChargesEveryEntryItVisits) {
  struct Case {
    const char* name;
    const char* scan;  // the same :where clauses without the pull
    const char* query;
    uint64_t pulled;  // entries the pull visits, counted by hand from the fixture
  };
  const Case cases[] = {
      // root (label, 2 children) + left (label, child) + right (label) + leaf (label)
      {"forward recursion", "[:find ?e . :where [?e :node/label \"root\"]]",
       "[:find (pull ?e [:node/label {:node/child ...}]) . :where [?e :node/label \"root\"]]", 7},
      // Alice (8 datoms) + 2 VAET referrers + Bob (4) + Carol (4)
      {"reverse reference", "[:find ?e . :where [?e :person/name \"Alice\"]]",
       "[:find (pull ?e [:person/name {:person/_parent [:person/name]}]) . :where [?e :person/name "
       "\"Alice\"]]",
       18},
  };
  const QueryRunner runner;
  for (const Case& c : cases) {
    auto scan = runner.run_query(c.scan, {"$db"});
    ASSERT_TRUE(scan.ok()) << c.name;
    const uint64_t n = scan->datoms_visited + c.pulled;

    ExecOptions exact;
    exact.fuel = n;
    auto ok = runner.run_query(c.query, {"$db"}, std::move(exact));
    ASSERT_TRUE(ok.ok()) << c.name << ": " << ok.error().display();
    EXPECT_EQ(ok->datoms_visited, scan->datoms_visited) << c.name;

    ExecOptions short_by_one;
    short_by_one.fuel = n - 1;
    EXPECT_EQ(runner.text(c.query, {"$db"}, std::move(short_by_one)), "error: query fuel exhausted")
        << c.name;
  }
}

}  // namespace
}  // namespace tolvek_query::test
