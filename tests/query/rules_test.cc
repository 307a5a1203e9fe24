// Rule calls: tabling, the fixed point and its fuel, recursion shapes,
// negation over rule calls, depth limits, and a differential check against
// a naive bottom-up evaluator over random databases and programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/attribute.h"
#include "query/exec/exec.h"
#include "query/exec_harness.h"

namespace tolvek_query::test {
namespace {

using tolvek_core::Datom;
using tolvek_core::ValueType;

constexpr uint64_t kNext = 100;   // :node/next   ref, many
constexpr uint64_t kStart = 101;  // :node/start  bool
constexpr uint64_t kBad = 102;    // :node/bad    bool
constexpr uint64_t kNum = 103;    // :node/num    long

// A graph database: `edges` over :node/next, plus flags.
tolvek_db::Db graph_db(const std::vector<std::pair<uint64_t, uint64_t>>& edges,
                       const std::vector<uint64_t>& starts = {}, const std::vector<uint64_t>& bads = {}) {
  tolvek_core::Schema schema;
  auto attr = [&](uint64_t id, ValueType t, tolvek_core::Cardinality c) {
    tolvek_core::Attribute a;
    a.id = EntityId(id);
    a.value_type = t;
    a.cardinality = c;
    schema.insert(a);
  };
  attr(kNext, ValueType::Ref, tolvek_core::Cardinality::Many);
  attr(kStart, ValueType::Bool, tolvek_core::Cardinality::One);
  attr(kBad, ValueType::Bool, tolvek_core::Cardinality::One);
  attr(kNum, ValueType::Long, tolvek_core::Cardinality::One);
  tolvek_db::Idents idents;
  tolvek_core::KeywordInterner interner;
  idents.insert(tolvek_core::Keyword::parse("node/next"), EntityId(kNext));
  idents.insert(tolvek_core::Keyword::parse("node/start"), EntityId(kStart));
  idents.insert(tolvek_core::Keyword::parse("node/bad"), EntityId(kBad));
  idents.insert(tolvek_core::Keyword::parse("node/num"), EntityId(kNum));
  const EntityId tx = EntityId::tx_entity(1);
  std::vector<Datom> datoms;
  datoms.reserve(edges.size() + starts.size() + bads.size());
  for (auto [a, b] : edges) datoms.push_back(Datom{EntityId(a), EntityId(kNext), ref(b), tx, true});
  for (auto s : starts) datoms.push_back(Datom{EntityId(s), EntityId(kStart), Value::Bool(true), tx, true});
  for (auto s : bads) datoms.push_back(Datom{EntityId(s), EntityId(kBad), Value::Bool(true), tx, true});
  return tolvek_db::Db::from_current_snapshot(1, std::move(schema), std::move(idents), std::move(interner),
                                              std::move(datoms));
}

// a=1 -> b=2 -> c=3 -> d=4
std::vector<std::pair<uint64_t, uint64_t>> chain(uint64_t n, uint64_t first = 1) {
  std::vector<std::pair<uint64_t, uint64_t>> e;
  for (uint64_t i = 0; i + 1 < n; ++i) e.push_back({first + i, first + i + 1});
  return e;
}

const char* const kRight = R"([[(tc ?a ?b) [?a :node/next ?b]]
                                [(tc ?a ?b) [?a :node/next ?m] (tc ?m ?b)]])";
const char* const kLeft = R"([[(tc ?a ?b) (tc ?a ?m) [?m :node/next ?b]]
                               [(tc ?a ?b) [?a :node/next ?b]]])";

TEST(Rules, TransitiveClosureFromBoundStart) {
  const auto db = graph_db(chain(4));
  ExecRun run(db);
  run.rules(kRight);
  auto res = run.query("[:find ?b :in $ % :where (tc 1 ?b)]");
  ASSERT_TRUE(res.ok()) << res.error().display();
  EXPECT_EQ(show(*res), "[2] [3] [4]");
  const CallKey key{"tc", {Value::Long(1), std::nullopt}};
  ASSERT_TRUE(run.ctx().memo.contains(key));
  EXPECT_EQ(run.ctx().memo.at(key).size(), 3u);
}

TEST(Rules, LeftRecursionGivesTheSameAnswers) {
  const auto db = graph_db(chain(6));
  for (const char* q : {"[:find ?b :in $ % :where (tc 2 ?b)]", "[:find ?a ?b :in $ % :where (tc ?a ?b)]"}) {
    ExecRun right(db), left(db);
    right.rules(kRight);
    left.rules(kLeft);
    auto r = right.query(q);
    auto l = left.query(q);
    ASSERT_TRUE(r.ok() && l.ok()) << q;
    EXPECT_EQ(show(*l), show(*r)) << q;
    EXPECT_FALSE(r->empty());
  }
}

TEST(Rules, CallRepeatingAVariableKeepsAgreeingAnswers) {
  // 1 -> 2 -> 3 -> 1 is a cycle, 4 -> 5 is not: only 1, 2 and 3 reach
  // themselves, whether the call binds the variable or leaves it free.
  const auto db = graph_db({{1, 2}, {2, 3}, {3, 1}, {4, 5}});
  const char* const rules = R"([[(tc ?a ?b) [?a :node/next ?b]]
                                [(tc ?a ?b) [?a :node/next ?m] (tc ?m ?b)]
                                [(cyc ?a) (tc ?a ?a)]])";
  for (const char* q : {"[:find ?x :in $ % :where (tc ?x ?x)]", "[:find ?x :in $ % :where (cyc ?x)]",
                        "[:find ?x :in $ % :where [?x :node/next _] (cyc ?x)]"}) {
    ExecRun run(db);
    run.rules(rules);
    auto res = run.query(q);
    ASSERT_TRUE(res.ok()) << q << ": " << res.error().display();
    EXPECT_EQ(show(*res), "[1] [2] [3]") << q;
  }
}

TEST(Rules, FuelIsExactlyDatomsPlusRepeatedPasses) {
  const auto db = graph_db(chain(6));
  for (const char* rules : {kLeft, kRight}) {
    ExecRun free_run(db);
    free_run.rules(rules);
    ASSERT_TRUE(free_run.query("[:find ?b :in $ % :where (tc 2 ?b)]").ok());
    const uint64_t used = std::numeric_limits<uint64_t>::max() - free_run.ctx().fuel;
    const uint64_t visited = free_run.ctx().datoms_visited;
    ASSERT_GT(used, visited) << "at least one pass found something new";
    ExecRun exact(db);
    exact.rules(rules).fuel(used);
    auto ok = exact.query("[:find ?b :in $ % :where (tc 2 ?b)]");
    ASSERT_TRUE(ok.ok()) << ok.error().display();
    EXPECT_EQ(exact.ctx().fuel, 0u);
    EXPECT_EQ(show(*ok), "[3] [4] [5] [6]");
    ExecRun short_run(db);
    short_run.rules(rules).fuel(used - 1);
    EXPECT_EQ(short_run.error("[:find ?b :in $ % :where (tc 2 ?b)]"), "query fuel exhausted");
  }
}

TEST(Rules, RightRecursiveChainNeedsOneRepeatedPass) {
  // The nested calls complete the table in the first pass; the second adds
  // nothing. One charged pass.
  const auto db = graph_db(chain(4));
  ExecRun run(db);
  run.rules(kRight);
  ASSERT_TRUE(run.query("[:find ?b :in $ % :where (tc 1 ?b)]").ok());
  EXPECT_EQ(std::numeric_limits<uint64_t>::max() - run.ctx().fuel, run.ctx().datoms_visited + 1);
}

TEST(Rules, ZeroFuelFailsOnARuleThatScans) {
  const auto db = graph_db(chain(3));
  ExecRun run(db);
  run.rules(kRight).fuel(0);
  EXPECT_EQ(run.error("[:find ?b :in $ % :where (tc 1 ?b)]"), "query fuel exhausted");
}

TEST(Rules, HeadVariableNotBoundByBody) {
  const auto db = graph_db(chain(3));
  ExecRun run(db);
  run.rules("[[(r ?a ?b) [?a :node/next]]]");
  EXPECT_EQ(run.error("[:find ?a :in $ % :where (r ?a ?b)]"), "unbound variable ?b");
}

TEST(Rules, InProgressListIsRestoredAfterErrors) {
  const auto db = graph_db(chain(3));
  ExecCtx ctx({{"$", &db}}, {});
  InProgress ip;
  auto r = exec::eval_rule_once(ctx, CallKey{"nope", {}}, ip);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "unsupported: unknown rule nope");
  EXPECT_TRUE(ip.empty());
}

// The faulty case: a negation in a rule body over a recursive rule must see
// that rule's complete answers.
TEST(Rules, NegationInRuleBodySeesCompleteTable) {
  // A=1 -> B=2 -> C=3 -> D=4 -> Bad=5; A starts.
  const auto db = graph_db(chain(5), {1}, {5});
  const char* rules = R"([[(edge ?a ?b) [?a :node/next ?b]]
                          [(tc ?a ?b) (edge ?a ?b)]
                          [(tc ?a ?b) (edge ?a ?m) (tc ?m ?b)]
                          [(clean ?a) [?a :node/start true] (not-join [?a] (tc ?a ?x) [?x :node/bad true])]])";
  ExecRun via_rule(db);
  via_rule.rules(rules);
  auto r = via_rule.query("[:find ?a :in $ % :where (clean ?a)]");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(show(*r), "");
  ExecRun direct(db);
  direct.rules(rules);
  auto d = direct.query(
      "[:find ?a :in $ % :where [?a :node/start true] (not-join [?a] (tc ?a ?x) [?x :node/bad true])]");
  ASSERT_TRUE(d.ok()) << d.error().display();
  EXPECT_EQ(show(*d), "");
  // Without the bad node at the end, A is clean.
  const auto good = graph_db(chain(5), {1}, {});
  ExecRun fine(good);
  fine.rules(rules);
  auto f = fine.query("[:find ?a :in $ % :where (clean ?a)]");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(show(*f), "[1]");
}

TEST(Rules, NegationThroughRecursion) {
  const char* win = "[[(p ?a) [?a :node/next ?b] (not (p ?b))]]";
  {
    // Acyclic data: every call's table is final before it is negated.
    const auto db = graph_db(chain(3));
    ExecRun run(db);
    run.rules(win);
    auto res = run.query("[:find ?a :in $ % :where (p ?a)]");
    ASSERT_TRUE(res.ok()) << res.error().display();
    EXPECT_EQ(show(*res), "[2]");
  }
  {
    // A cycle makes a call depend on its own negation: refused.
    const auto db = graph_db({{1, 2}, {2, 1}});
    ExecRun run(db);
    run.rules(win);
    EXPECT_EQ(run.error("[:find ?a :in $ % :where (p ?a)]"),
              "unsupported: rule p depends on itself through negation");
  }
}

TEST(Rules, LongChainEndsInAnErrorNotACrash) {
  const auto db = graph_db(chain(200'000));
  ExecRun run(db);
  run.rules(kRight);
  EXPECT_EQ(run.error("[:find ?b :in $ % :where (tc 1 ?b)]"),
            "unsupported: evaluation nested deeper than 10000 levels");
}

TEST(Rules, ChainWithinTheLimitCompletes) {
  const auto db = graph_db(chain(300));
  ExecRun run(db);
  run.rules(kRight);
  auto res = run.query("[:find ?b :in $ % :where (tc 1 ?b)]");
  ASSERT_TRUE(res.ok()) << res.error().display();
  EXPECT_EQ(res->size(), 299u);
}

TEST(Rules, KeyGrowingThroughAFunctionEndsInAnError) {
  const auto db = graph_db(chain(2));
  ExecRun run(db);
  run.rules("[[(grow ?n) [(inc ?n) ?m] (grow ?m)]]");
  EXPECT_EQ(run.error("[:find ?n :in $ % :where [(ground 0) ?n] (grow ?n)]"),
            "unsupported: evaluation nested deeper than 10000 levels");
}

// ---- the rows a call leaves ----

// Every clause leaves its rows sorted and distinct; a call's rows skip the
// sort when its key's tuples already give their order. Shapes where they
// do, and where they do not: slots bound against the arguments' order, a
// repeated argument, input rows binding slots above the call's.
TEST(Rules, RowsAfterACallAreSortedAndDistinct) {
  // Two paths from 1 to 4, and a cycle 4 -> 5 -> 6 -> 4.
  const auto db = graph_db({{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 5}, {5, 6}, {6, 4}});
  const char* const rules = R"([[(tc ?a ?b) [?a :node/next ?b]]
                                [(tc ?a ?b) [?a :node/next ?m] (tc ?m ?b)]
                                [(two ?a ?m ?b) [?a :node/next ?m] [?m :node/next ?b]]])";
  struct Case {
    const char* where;
    size_t rows;
  };
  // Each binds ?b, whose values are the rows' find variable.
  const Case cases[] = {
      {"(tc ?a ?b)", 20},
      {"(tc ?b ?a)", 20},
      {"(tc 1 ?b)", 5},
      {"(tc ?b ?b)", 3},
      {"(two ?a ?m ?b)", 7},
      {"(two ?b ?m ?a)", 7},
      {"[?a :node/next ?b] (tc ?b ?c)", 21},
      {"[?x :node/next ?y] (tc ?y ?b)", 21},
  };
  for (const Case& c : cases) {
    ExecRun run(db);
    run.rules(rules);
    auto rows = run.rows(std::string("[:find ?b :in $ % :where ") + c.where + "]");
    ASSERT_TRUE(rows.ok()) << c.where << ": " << rows.error().display();
    EXPECT_EQ(rows->size(), c.rows) << c.where;
    expect_same_rows(*rows, plain_order(*rows), c.where);
  }
}

// ---- every clause order gives the same answers ----

TEST(Rules, EveryClauseOrderGivesTheSameAnswers) {
  const auto db = graph_db({{1, 2}, {2, 3}, {3, 1}, {3, 4}, {4, 5}, {6, 6}}, {1, 4}, {5});
  const std::vector<std::string> clauses = {"[?a :node/next ?b]", "(tc ?b ?c)", "(not [?c :node/bad true])",
                                            "[(!= ?a ?c)]",
                                            "(or-join [?a ?c] [?a :node/start true] [?c :node/start true])"};
  std::vector<size_t> idx(clauses.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::string expected;
  int perms = 0;
  do {
    std::string where;
    for (size_t i : idx) where += clauses[i] + " ";
    ExecRun run(db);
    run.rules(kRight);
    auto res = run.query("[:find ?a ?c :in $ % :where " + where + "]");
    ASSERT_TRUE(res.ok()) << where << ": " << res.error().display();
    if (perms++ == 0) {
      expected = show(*res);
      EXPECT_NE(expected, "");
    } else {
      EXPECT_EQ(show(*res), expected) << where;
    }
  } while (std::next_permutation(idx.begin(), idx.end()));
  EXPECT_EQ(perms, 120);
}

// ---- differential check against naive bottom-up evaluation ----

// A literal of a generated program: edge(A,B), start(A), p_j(A,B), each
// possibly negated. Variables are 0..2 (?x ?y ?z).
struct Lit {
  enum Kind { Edge, Start, Call } kind;
  int pred = 0;
  int a = 0, b = 0;
  bool neg = false;
};
struct GenRule {
  int head;
  std::vector<Lit> body;
};

const char* kVarName[] = {"?x", "?y", "?z"};

std::string render(const Lit& l) {
  std::string s;
  switch (l.kind) {
    case Lit::Edge:
      s = std::string("[") + kVarName[l.a] + " :node/next " + kVarName[l.b] + "]";
      break;
    case Lit::Start:
      s = std::string("[") + kVarName[l.a] + " :node/start true]";
      break;
    case Lit::Call:
      s = "(p" + std::to_string(l.pred) + " " + kVarName[l.a] + " " + kVarName[l.b] + ")";
      break;
  }
  return l.neg ? "(not " + s + ")" : s;
}

using Rel = std::set<std::pair<uint64_t, uint64_t>>;

// Naive stratified evaluation: predicate i uses j <= i positively and only
// j < i under negation, so the strata are the predicate numbers.
std::vector<Rel> bottom_up(const std::vector<GenRule>& prog, int npred, const std::set<uint64_t>& dom,
                           const Rel& edges, const std::set<uint64_t>& starts) {
  std::vector<Rel> p(npred);
  for (int i = 0; i < npred; ++i) {
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& r : prog) {
        if (r.head != i) continue;
        for (uint64_t x : dom)
          for (uint64_t y : dom)
            for (uint64_t z : dom) {
              const uint64_t v[3] = {x, y, z};
              bool ok = true;
              for (const auto& l : r.body) {
                bool holds = false;
                if (l.kind == Lit::Edge) holds = edges.contains({v[l.a], v[l.b]});
                if (l.kind == Lit::Start) holds = starts.contains(v[l.a]);
                if (l.kind == Lit::Call) holds = p[l.pred].contains({v[l.a], v[l.b]});
                if (holds == l.neg) {
                  ok = false;
                  break;
                }
              }
              if (ok && p[i].insert({v[0], v[1]}).second) grew = true;
            }
      }
    }
  }
  return p;
}

TEST(Rules, MatchesNaiveBottomUpEvaluation) {
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Fewer rounds under the sanitizers keep the run near two seconds there.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kPrograms = 5;
#else
  constexpr int kPrograms = 48;
#endif
  int with_negation = 0;
  for (int round = 0; round < kPrograms; ++round) {
    const int nodes = 3 + pick(3);
    std::set<uint64_t> dom;
    for (int i = 1; i <= nodes; ++i) dom.insert(static_cast<uint64_t>(i));
    Rel edges;
    std::set<uint64_t> starts;
    const int nedges = pick(nodes * 2);
    for (int i = 0; i < nedges; ++i)
      edges.insert({static_cast<uint64_t>(1 + pick(nodes)), static_cast<uint64_t>(1 + pick(nodes))});
    for (uint64_t n : dom)
      if (pick(2)) starts.insert(n);
    const bool negation = round % 2 == 1;
    const int npred = 3;
    std::vector<GenRule> prog;
    for (int i = 0; i < npred; ++i) {
      const int nrules = 1 + pick(2);
      for (int k = 0; k < nrules; ++k) {
        GenRule r{i, {}};
        // Positive literals first bind ?x ?y (and maybe ?z).
        const int npos = 1 + pick(3);
        for (int j = 0; j < npos; ++j) {
          Lit l{};
          const int kind = pick(i == 0 && k == 0 ? 1 : 3);  // the first rule of p0 is a base case
          l.kind = kind == 0 ? Lit::Edge : kind == 1 ? Lit::Start : Lit::Call;
          l.pred = pick(i + 1);
          l.a = pick(3);
          l.b = pick(3);
          r.body.push_back(l);
        }
        // Range restriction: ?x and ?y (and every variable used) must be
        // bound by a positive literal; add edges to make sure.
        std::set<int> bound;
        for (const auto& l : r.body) {
          bound.insert(l.a);
          if (l.kind != Lit::Start) bound.insert(l.b);
        }
        for (int v : {0, 1})
          if (!bound.contains(v)) {
            r.body.push_back(Lit{Lit::Edge, 0, v, pick(3), false});
            bound.insert(v);
            bound.insert(r.body.back().b);
          }
        if (negation && pick(2)) {
          std::vector<int> bv(bound.begin(), bound.end());
          Lit l{};
          l.neg = true;
          const bool call = i > 0 && pick(2);
          l.kind = call ? Lit::Call : (pick(2) ? Lit::Edge : Lit::Start);
          l.pred = call ? pick(i) : 0;
          l.a = bv[static_cast<size_t>(pick(static_cast<int>(bv.size())))];
          l.b = bv[static_cast<size_t>(pick(static_cast<int>(bv.size())))];
          r.body.push_back(l);
          ++with_negation;
        }
        prog.push_back(std::move(r));
      }
    }
    std::string rules = "[";
    for (const auto& r : prog) {
      rules += "[(p" + std::to_string(r.head) + " ?x ?y)";
      for (const auto& l : r.body) rules += " " + render(l);
      rules += "]";
    }
    rules += "]";
    std::vector<std::pair<uint64_t, uint64_t>> edge_list(edges.begin(), edges.end());
    std::vector<uint64_t> start_list(starts.begin(), starts.end());
    const auto db = graph_db(edge_list, start_list);
    const auto expected = bottom_up(prog, npred, dom, edges, starts);
    for (int i = 0; i < npred; ++i) {
      ExecRun run(db);
      run.rules(rules);
      auto res = run.query("[:find ?a ?b :in $ % :where (p" + std::to_string(i) + " ?a ?b)]");
      ASSERT_TRUE(res.ok()) << rules << ": " << res.error().display();
      Rel got;
      for (const auto& t : *res) got.insert({t[0].as_ref().raw(), t[1].as_ref().raw()});
      EXPECT_EQ(got, expected[static_cast<size_t>(i)]) << "p" << i << " of " << rules;
      // The same relation with the first argument bound, one call per node.
      ExecRun bound(db);
      bound.rules(rules);
      auto bres = bound.query("[:find ?a ?b :in $ % :where [(ground [1 2 3 4 5]) [?a ...]] (p" +
                              std::to_string(i) + " ?a ?b)]");
      ASSERT_TRUE(bres.ok()) << rules << ": " << bres.error().display();
      Rel bgot;
      for (const auto& t : *bres) bgot.insert({static_cast<uint64_t>(t[0].as_long()), t[1].as_ref().raw()});
      EXPECT_EQ(bgot, expected[static_cast<size_t>(i)]) << "p" << i << " bound, of " << rules;
    }
  }
  EXPECT_GT(with_negation, 0);
}

}  // namespace
}  // namespace tolvek_query::test
