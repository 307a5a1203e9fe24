// The greedy planner: cost classes, estimates from the statistics, and the
// tie rule (equal costs keep their input order).
#include <gtest/gtest.h>

#include <limits>

#include "db/planner_stats.h"
#include "query/exec/plan.h"
#include "query/exec_harness.h"
#include "query/family_fixture.h"

namespace tolvek_query::test {
namespace {

using namespace family;

// The order of the :where clauses of `query_text`, as clause texts' indices.
std::vector<size_t> order_of(const tolvek_db::Db& db, const char* query_text, ast::VarSet bound = {}) {
  auto q = ast::parse_query(edn(query_text));
  EXPECT_TRUE(q.ok()) << query_text;
  ExecCtx ctx({{"$", &db}}, {});
  return plan::order_clauses(q->where, bound, ctx);
}

using V = std::vector<size_t>;

TEST(Planner, OrdersByClassThenEstimateThenInputOrder) {
  const auto db = family_db();
  struct C {
    const char* name;
    const char* query;
    V order;
  } cases[] = {
      // :person/name has 5 distinct values (estimate 1 with a value), :person/age
      // with an entity is 1 as well but comes later; the predicate waits for ?a.
      {"PredicateAfterItsVariable",
       R"([:find ?e :where [(> ?a 30)] [?e :person/age ?a] [?e :person/name "x"]])", V{2, 1, 0}},
      {"RuleAfterPatterns", "[:find ?e :where (r ?e) [?e :person/age ?a] [?x ?y ?z]]", V{1, 2, 0}},
      {"NotOrLastInInputOrder", "[:find ?e :where (not [?e :a]) (or [?e :b] [?e :c]) [?e :person/age]]",
       V{2, 0, 1}},
      {"UnknownSourceAfterPatternsBeforeRules",
       "[:find ?e :where (r ?e) [$x ?e :person/age] [?e :person/name]]", V{2, 1, 0}},
      {"EqualEstimatesKeepOrder", "[:find ?e :where [?e :person/name] [?x :person/age]]", V{0, 1}},
      {"UnboundPredicateStaysAmongNotOr",
       "[:find ?e :where (not [?e :a]) [(> ?q 1)] [?e :person/age] (not [?e :b])]", V{2, 0, 1, 3}},
      {"CallWithoutArgumentsIsReady", "[:find ?e :where [?e :person/age] [(rand) ?r]]", V{1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(order_of(db, c.query), c.order) << c.name;
}

TEST(Planner, PatternEstimates) {
  const auto db = family_db();
  const auto& st = db.planner_stats();
  ExecCtx ctx({{"$", &db}}, {});
  auto cost_of = [&](const char* pattern, ast::VarSet bound = {}) {
    auto c = ast::parse_clause(edn(pattern));
    EXPECT_TRUE(c.ok()) << pattern;
    return plan::cost(*c, bound, ctx);
  };
  const uint64_t total = st.total_datoms;
  EXPECT_EQ(cost_of("[?e :person/age]"), (plan::Cost{1, 5}));
  EXPECT_EQ(cost_of("[?e :person/age 20]"), (plan::Cost{1, 1}));
  EXPECT_EQ(cost_of("[?e :no/such]"), (plan::Cost{1, total}));  // unknown keyword: no attribute
  EXPECT_EQ(cost_of("[?e -1]"), (plan::Cost{1, total}));
  EXPECT_EQ(cost_of(R"([?e "x"])"), (plan::Cost{1, total}));
  EXPECT_EQ(cost_of("[?e 555]"), (plan::Cost{1, 1}));  // attribute without datoms
  EXPECT_EQ(cost_of("[?e #eid 101]"), (plan::Cost{1, 5}));
  EXPECT_EQ(cost_of("[$q ?e ?a]"), (plan::Cost{1, std::numeric_limits<uint64_t>::max()}));
  const uint64_t avg = total / st.per_attr.size();
  EXPECT_EQ(cost_of("[?e ?a ?v]", {"?a"}), (plan::Cost{1, avg == 0 ? 1 : avg}));
  EXPECT_EQ(cost_of("[?e :person/nickname]", {"?e"}), (plan::Cost{1, 2}));  // 2 datoms on one entity
  EXPECT_EQ(cost_of("[(> ?a 1)]", {"?a"}), (plan::Cost{0, 0}));
  EXPECT_EQ(cost_of("[(> ?a 1)]"), (plan::Cost{3, 0}));
  EXPECT_EQ(cost_of("(r ?a)"), (plan::Cost{2, 0}));
  EXPECT_EQ(cost_of("(not [?a :x])", {"?a"}), (plan::Cost{3, 0}));
}

TEST(Planner, BoundSetComesFromTheCaller) {
  const auto db = family_db();
  // With ?a bound on entry, the predicate is ready at once.
  EXPECT_EQ(order_of(db, "[:find ?e :in ?a :where [?e :person/age] [(> ?a 30)]]", {"?a"}), (V{1, 0}));
  ExecCtx ctx({{"$", &db}}, {});
  EXPECT_EQ(plan::order_clauses({}, {}, ctx), V{});
}

}  // namespace
}  // namespace tolvek_query::test
