// The work bounds of a pull: inside a query every index entry a pull visits
// is charged to the run's fuel, and one pull expands at most
// kMaxPullEntities entities. A pull renders an entity once per path that
// reaches it, so a small graph can ask for exponentially many expansions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ast_test_text.h"
#include "dag_fixture.h"
#include "family_fixture.h"
#include "query/pull/pull.h"
#include "run_harness.h"

namespace tolvek_query::test {
namespace {

using namespace family;  // NOLINT: entity and attribute names read as the fixture's
using tolvek_core::EntityId;

using dag_fixture::kDagStart;

// Built once: the cases only read it.
const tolvek_db::Db& dag() {
  static const tolvek_db::Db db = dag_fixture::build_dag();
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
