// run_table against run: for every shape of result and every kind of
// value a row can hold, the table's EDN is the result run renders, its
// errors and fuel are run's, and the table keeps its cells compact where
// it can (longs, texts, one value per distinct keyword).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_harness.h"

namespace tolvek_query::test {
namespace {

// One query to run both ways. The name goes only into failure messages, so the cases in
// CellsAreCompact leave it empty. The inputs are handed to the runner in the order the query's :in
// clause names them, with "$db" first in each case here.
struct TableCase {
  const char* name;
  const char* query;
  std::vector<std::string> inputs;
};

// Parses the query afresh and runs it through run_table, returning the table or its error without
// judging either, so that success and failure cases can share it. Options default to the same
// empty set the tests pass to run.
QResult<RunTableOutput> run_table_text(const QueryRunner& r, const TableCase& c, ExecOptions options = {}) {
  auto q = ast::parse_query(edn(c.query));
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. The early return below does the stopping, and hands the parse error to the caller.
  EXPECT_TRUE(q.ok()) << c.query;
  if (!q.ok()) return tolvek_core::Err{q.error()};
  return run_table(*q, r.inputs(c.inputs), std::move(options));
}

// Inputs of every kind a value can take, several of each, out of order.
constexpr const char* kMixed =
    "[3 -7 \"b\" \"a\" true false :x/k :mood/calm :k 2.5 -0.0 #inst 5 9223372036854775807 \"\" "
    "\"a text longer than sixteen bytes\"]";

TEST(ResultTable, SameResultAsTheRenderedRun) {
  QueryRunner r;
  // Rel, tuple and scalar each appear with rows and without, since an empty result must still
  // render according to its find shape.
  const TableCase cases[] = {
      {"rel of refs and texts", "[:find ?e ?n :where [?e :person/name ?n]]", {"$db"}},
      {"rel sorted by texts", "[:find ?n ?e :where [?e :person/name ?n]]", {"$db"}},
      {"coll of longs", "[:find [?a ...] :where [_ :person/age ?a]]", {"$db"}},
      {"coll of refs", "[:find [?e ...] :where [?e :person/parent _]]", {"$db"}},
      {"tuple", "[:find [?e ?n] :where [?e :person/name ?n]]", {"$db"}},
      {"tuple, no rows", "[:find [?e ?n] :where [?e :person/name ?n] [(= ?n \"Zed\")]]", {"$db"}},
      {"scalar", "[:find ?n . :where [_ :person/name ?n]]", {"$db"}},
      {"scalar, no rows", "[:find ?n . :where [_ :person/name ?n] [(= ?n \"Zed\")]]", {"$db"}},
      {"rel, no rows", "[:find ?e :where [?e :person/name \"Zed\"]]", {"$db"}},
      {"keywords", "[:find ?e ?m :where [?e :person/mood ?m]]", {"$db"}},
      {"instants", "[:find ?e ?b :where [?e :person/born ?b]]", {"$db"}},
      {"a sealed value", "[:find ?s :where [_ :person/secret ?s]]", {"$db"}},
      {"idents, keywords sorted", "[:find ?i ?e :where [?e :db/ident ?i]]", {"$db"}},
      {"mixed kinds, coll", "[:find [?x ...] :in $ [?x ...]]", {"$db", kMixed}},
      {"mixed kinds, rel", "[:find ?x :in $ [?x ...]]", {"$db", kMixed}},
      {"mixed kinds with a second column",
       "[:find ?x ?n :in $ [?x ...] :where [_ :person/name ?n] [(= ?n \"Eve\")]]",
       {"$db", kMixed}},
      {"unknown keywords repeated",
       "[:find ?k ?a :in $ [?k ...] :where [_ :person/age ?a]]",
       {"$db", "[:x/a :x/b]"}},
      {"a long text shared by rows",
       "[:find ?t ?a :in $ ?t :where [_ :person/age ?a]]",
       {"$db", "\"a text longer than sixteen bytes\""}},
      {"with keeps duplicate values", "[:find [?a ...] :with ?e :where [?e :person/age ?a]]", {"$db"}},
      {"aggregate (whole)", "[:find ?p (count ?c) :where [?c :person/parent ?p]]", {"$db"}},
      {"aggregate set (whole)", "[:find (distinct ?a) . :where [_ :person/age ?a]]", {"$db"}},
      {"pull (whole)", "[:find (pull ?e [:person/name]) :where [?e :person/age 45]]", {"$db"}},
      {"no default database (whole)", "[:find ?x :in $other [?x ...]]", {"$db", "[1 2]"}},
  };
  for (const TableCase& c : cases) {
    // Parsed here as well as in run_table_text: run needs the query, and its find kind is checked
    // against the table below.
    auto q = ast::parse_query(edn(c.query));
    ASSERT_TRUE(q.ok()) << c.name;
    auto want = run(*q, r.inputs(c.inputs), {});
    auto got = run_table_text(r, c);
    // Both results must be ok before they are dereferenced. A fatal failure leaves the whole test,
    // so later cases do not run.
    ASSERT_TRUE(want.ok()) << c.name << ": " << want.error().display();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().display();
    // The printed text is compared as well as the value, so a difference in order or formatting
    // shows up in a readable form.
    EXPECT_EQ(got->result.to_edn().display(), want->result.display()) << c.name;
    EXPECT_EQ(got->result.to_edn(), want->result) << c.name;
    EXPECT_EQ(got->datoms_visited, want->datoms_visited) << c.name;
    // The kind must match the query's find clause even where there are no rows to infer it from.
    EXPECT_EQ(got->result.kind(), q->find.kind()) << c.name;
  }
}

TEST(ResultTable, ErrorsAndFuelAreTheRunsOwn) {
  QueryRunner r;
  const TableCase cases[] = {
      {"a type error in a clause", "[:find ?x :where [_ :person/name ?n] [(+ ?n 1) ?x]]", {"$db"}},
      {"wrong input count", "[:find ?e :in $ ?n :where [?e :person/name ?n]]", {"$db"}},
      {"pull of a non-entity", "[:find (pull ?n [*]) :where [_ :person/name ?n]]", {"$db"}},
  };
  for (const TableCase& c : cases) {
    auto q = ast::parse_query(edn(c.query));
    ASSERT_TRUE(q.ok()) << c.name;
    auto want = run(*q, r.inputs(c.inputs), {});
    auto got = run_table_text(r, c);
    // Both sides must fail before error() is read; the comparison then covers the full message,
    // not just the fact of failing.
    ASSERT_FALSE(want.ok()) << c.name;
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().display(), want.error().display()) << c.name;
  }
  // A fuel budget runs out at the same point either way.
  for (uint64_t fuel : {uint64_t{1}, uint64_t{3}, uint64_t{100}}) {
    const TableCase c{"fuel", "[:find ?e ?n :where [?e :person/name ?n]]", {"$db"}};
    auto q = ast::parse_query(edn(c.query));
    ASSERT_TRUE(q.ok());
    ExecOptions a, b;
    a.fuel = b.fuel = fuel;
    auto want = run(*q, r.inputs(c.inputs), a);
    auto got = run_table_text(r, c, b);
    // The test fixes no budget at which the query must fail, only that both ways agree. When both
    // succeed there is no error to compare, and the results themselves are covered by the first
    // test.
    ASSERT_EQ(want.ok(), got.ok()) << fuel;
    if (!want.ok()) {
      EXPECT_EQ(got.error().display(), want.error().display()) << fuel;
    }
  }
}

TEST(ResultTable, CellsAreCompact) {
  QueryRunner r;
  // Two unknown keywords over five ages: ten rows, two keyword values.
  auto kw = run_table_text(
      r, {"", "[:find ?k ?a :in $ [?k ...] :where [_ :person/age ?a]]", {"$db", "[:x/a :x/b]"}});
  ASSERT_TRUE(kw.ok());
  // The counts below are about cells, so the result must first be shown to be held as cells and
  // not whole.
  ASSERT_FALSE(kw->result.is_whole());
  EXPECT_EQ(kw->result.rows(), 10u);
  // Storing a value per row would give 10 here instead of 2.
  EXPECT_EQ(kw->result.others().size(), 2u);
  // A long text bound once is held once; short texts each.
  auto text = run_table_text(r, {"",
                                 "[:find ?t ?a :in $ ?t :where [_ :person/age ?a]]",
                                 {"$db", "\"a text longer than sixteen bytes\""}});
  ASSERT_TRUE(text.ok());
  // The text is the same in every row, so the five distinct ages alone make the rows distinct.
  EXPECT_EQ(text->result.rows(), 5u);
  EXPECT_EQ(text->result.texts().size(), 1u);
  // Refs are longs; a tuple keeps one row.
  auto tuple = run_table_text(r, {"", "[:find [?e ?n] :where [?e :person/name ?n]]", {"$db"}});
  ASSERT_TRUE(tuple.ok());
  EXPECT_EQ(tuple->result.rows(), 1u);
  // Cells follow the find order, ?e then ?n. An entity id has the same cell kind as a plain long,
  // so the kind alone does not tell them apart.
  EXPECT_EQ(tuple->result.row(0)[0].kind, ResultTable::CellKind::Long);
  EXPECT_EQ(tuple->result.row(0)[1].kind, ResultTable::CellKind::Text);
}

}  // namespace
}  // namespace tolvek_query::test
