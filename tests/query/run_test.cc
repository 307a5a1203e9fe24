// Query runs end to end over the family database: the four find shapes,
// every input kind, several sources and the default database, rules,
// aggregates with and without :with, ordering of rendered rows, and pull
// inside :find.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/class_keys.h"
#include "db/hydrator.h"
#include "run_harness.h"

namespace tolvek_query::test {
namespace {

using namespace family;  // NOLINT: entity and attribute names read as the fixture's

// Runs whole queries through QueryRunner and compares the printed answer, so one case covers input
// binding, clause evaluation, projection, rendering and sorting together. Tests that need other
// data build a second database, register it under a $ name with source(), and keep it in a local
// variable, because the runner stores only its address. check_cases passes no options, so the
// tests of fuel, function hooks and the hydrator call text() or run_query() themselves. The
// expected ids, ages and names are those of the family fixture, and a change there shows up in
// many tables.
TEST(Run, FindShapes) {
  QueryRunner r;
  // The shape decides what an empty result looks like: relation and collection give [], tuple and
  // scalar give nil. Tuple and scalar take one row, the first in sorted order: Alice sorts before
  // the other names, and 18 is the lowest age. In the last row ?e and ?p both bind Bob's parent,
  // so one output row shows how a reference (1000), a keyword and an instant are printed.
  check_cases(r,
              {
                  {"relation",
                   "[:find ?n ?a :where [?e :person/name ?n] [?e :person/age ?a] [(< ?a 30)]]",
                   {"$db"},
                   "[[\"Dave\" 20] [\"Eve\" 18]]"},
                  {"collection",
                   "[:find [?n ...] :where [?e :person/age ?a] [(> ?a 40)] [?e :person/name ?n]]",
                   {"$db"},
                   "[\"Alice\" \"Bob\" \"Carol\"]"},
                  {"tuple: the smallest row",
                   "[:find [?n ?a] :where [?e :person/name ?n] [?e :person/age ?a]]",
                   {"$db"},
                   "[\"Alice\" 70]"},
                  {"scalar: the smallest value", "[:find ?a . :where [_ :person/age ?a]]", {"$db"}, "18"},
                  {"relation, no row", "[:find ?e :where [?e :person/name \"Zed\"]]", {"$db"}, "[]"},
                  {"collection, no row", "[:find [?e ...] :where [?e :person/name \"Zed\"]]", {"$db"}, "[]"},
                  {"tuple, no row",
                   "[:find [?e ?a] :where [?e :person/name \"Zed\"] [?e :person/age ?a]]",
                   {"$db"},
                   "nil"},
                  {"scalar, no row", "[:find ?e . :where [?e :person/name \"Zed\"]]", {"$db"}, "nil"},
                  {"references leave as longs, keywords by name, instants tagged",
                   "[:find ?p ?m ?b :where [?e :person/mood ?m] [?e :person/born ?b] [?c :person/parent ?e] "
                   "[?c :person/name \"Bob\"] [?c :person/parent ?p]]",
                   {"$db"},
                   "[[1000 :mood/calm #inst -1000000000000]]"},
              });
}

// The answer is the smallest value and not the first one given: the input starts with 3, yet the
// result is 1.
TEST(Run, ScalarFindTakesTheSmallestRenderedRow) {
  QueryRunner r;
  EXPECT_EQ(r.text("[:find ?x . :in $ [?x ...]]", {"$db", "[3 1 2]"}), "1");
}

// Each binding form turns its input into rows: a scalar or tuple gives one, a collection one per
// element, a relation one per inner tuple. Several inputs multiply, and the :where clauses then
// filter or extend the rows.
TEST(Run, InputKinds) {
  QueryRunner r;
  // Two elements times two pairs give four rows. When a variable is bound twice the later input
  // wins: ?x = 1 is overwritten by 2 and 3, whereas a join of the two inputs would leave no row.
  // Bob and Carol both have parent 1000, so the lookup ref [:person/parent 1000] has two
  // candidates and the case pins Bob, the lower id. In the last case the long 1000 and the
  // reference 1000 are different values, so both rows survive deduplication although they print
  // alike.
  check_cases(
      r,
      {
          {"scalar", "[:find ?e . :in $ ?n :where [?e :person/name ?n]]", {"$db", "\"Bob\""}, "1001"},
          {"scalar #eid",
           "[:find ?n . :in $ ?e :where [?e :person/name ?n]]",
           {"$db", "#eid 1002"},
           "\"Carol\""},
          {"scalar long as entity",
           "[:find ?n . :in $ ?e :where [?e :person/name ?n]]",
           {"$db", "1002"},
           "\"Carol\""},
          {"tuple",
           "[:find ?e . :in $ [?n ?a] :where [?e :person/name ?n] [?e :person/age ?a]]",
           {"$db", "[\"Bob\" 45]"},
           "1001"},
          {"tuple as a list",
           "[:find ?e . :in $ [?n ?a] :where [?e :person/name ?n] [?e :person/age ?a]]",
           {"$db", "(\"Bob\" 45)"},
           "1001"},
          {"tuple that matches nothing",
           "[:find ?e . :in $ [?n ?a] :where [?e :person/name ?n] [?e :person/age ?a]]",
           {"$db", "[\"Bob\" 44]"},
           "nil"},
          {"collection",
           "[:find [?e ...] :in $ [?n ...] :where [?e :person/name ?n]]",
           {"$db", "[\"Eve\" \"Bob\" \"Zed\"]"},
           "[1001 1004]"},
          {"collection as a list",
           "[:find [?e ...] :in $ [?n ...] :where [?e :person/name ?n]]",
           {"$db", "(\"Eve\" \"Bob\")"},
           "[1001 1004]"},
          {"empty collection", "[:find ?e :in $ [?n ...] :where [?e :person/name ?n]]", {"$db", "[]"}, "[]"},
          {"relation",
           "[:find ?n ?a :in $ [[?n ?a]] :where [?e :person/name ?n] [?e :person/age ?a]]",
           {"$db", "[[\"Bob\" 45] [\"Eve\" 1] (\"Dave\" 20)]"},
           "[[\"Bob\" 45] [\"Dave\" 20]]"},
          {"relation as a list of lists",
           "[:find ?n ?a :in $ [[?n ?a]]]",
           {"$db", "((\"Bob\" 45) (1 2))"},
           "[[1 2] [\"Bob\" 45]]"},
          {"empty relation", "[:find ?n :in $ [[?n ?a]] :where [?e :person/name ?n]]", {"$db", "[]"}, "[]"},
          {"collection times relation",
           "[:find ?x ?a ?b :in $ [?x ...] [[?a ?b]]]",
           {"$db", "[1 2]", "[[:a 3] [:b 4]]"},
           "[[1 :a 3] [1 :b 4] [2 :a 3] [2 :b 4]]"},
          {"a later input rebinds the variable",
           "[:find ?x :in $ ?x [?x ...]]",
           {"$db", "1", "[2 3]"},
           "[[2] [3]]"},
          {"lookup ref",
           "[:find ?a . :in $ ?e :where [?e :person/age ?a]]",
           {"$db", "[:person/name \"Carol\"]"},
           "43"},
          {"lookup ref in a collection",
           "[:find [?a ...] :in $ [?e ...] :where [?e :person/age ?a]]",
           {"$db", "[[:person/name \"Carol\"] [:person/name \"Eve\"]]"},
           "[18 43]"},
          {"lookup ref through a ref attribute takes a long",
           "[:find ?n . :in $ ?e :where [?e :person/name ?n]]",
           {"$db", "[:person/parent 1000]"},
           "\"Bob\""},
          {"lookup ref through an instant attribute takes a long",
           "[:find ?n . :in $ ?e :where [?e :person/name ?n]]",
           {"$db", "[:person/born -1000000000000]"},
           "\"Alice\""},
          {"instant and uuid inputs",
           "[:find ?i ?u :in $ ?i ?u]",
           {"$db", "#inst 5", "#uuid \"00000000000000000000000000000abc\""},
           "[[#inst 5 #uuid \"00000000000000000000000000000abc\"]]"},
          {"a Ref and a Long of one number stay two rows",
           "[:find ?x :in $ [?x ...]]",
           {"$db", "[1000 #eid 1000]"},
           "[[1000] [1000]]"},
      });
}

// A rule set is an ordinary input, written as EDN text and bound to % in :in.
TEST(Run, Rules) {
  QueryRunner r;
  // The first rule finds direct children, and the second steps to a child ?x and looks for
  // descendants from there. Starting at Alice, the first gives Bob and Carol, and the second adds
  // Bob's children Dave and Eve.
  const std::string desc =
      "[[(desc ?a ?d) [?d :person/parent ?a]] [(desc ?a ?d) [?x :person/parent ?a] (desc ?x ?d)]]";
  // In the last case both sets define (r ?n), one for age 70 and one for age 18. The answer is Eve
  // alone; if the sets were merged, Alice would appear too.
  check_cases(r, {
                     {"recursive rule",
                      "[:find [?n ...] :in $ % ?root :where (desc ?root ?d) [?d :person/name ?n]]",
                      {"$db", desc, "[:person/name \"Alice\"]"},
                      "[\"Bob\" \"Carol\" \"Dave\" \"Eve\"]"},
                     {"rule set as a list",
                      "[:find [?n ...] :in $ % :where (old ?n)]",
                      {"$db", "([(old ?n) [?e :person/name ?n] [?e :person/age ?a] [(> ?a 44)]])"},
                      "[\"Alice\" \"Bob\"]"},
                     {"a second rule set replaces the first",
                      "[:find [?n ...] :in $ % % :where (r ?n)]",
                      {"$db", "[[(r ?n) [?e :person/age 70] [?e :person/name ?n]]]",
                       "[[(r ?n) [?e :person/age 18] [?e :person/name ?n]]]"},
                      "[\"Eve\"]"},
                 });
}

// The second database is the family plus one person, Zed, aged 5. An answer that contains Zed or
// his age can only come from it, which shows which source a clause or a lookup ref used.
TEST(Run, SeveralSources) {
  auto parts = family_parts();
  parts.add(1005, kName, Value::Str("Zed"));
  parts.add(1005, kAge, Value::Long(5));
  const auto grown = build(std::move(parts));
  QueryRunner r;
  // The runner keeps a pointer to this database, so it has to stay alive until the last query that
  // names it has run.
  r.source("$grown", grown);
  // Lookup refs resolve in the default database: $ if :in names it, otherwise the source with the
  // smallest name. With ":in $b $a" the default is $a, here the grown database, so Zed is found
  // although $a comes second. With ":in $a $" the default is $, here the plain family database, so
  // the same lookup ref fails even though $a knows Zed. In the first case the pattern inside not
  // names no source and reads $, which leaves only the name that the grown database adds.
  check_cases(r,
              {
                  {"a pattern per source",
                   "[:find [?n ...] :in $ $new :where [$new ?e :person/name ?n] (not [?e :person/name ?n])]",
                   {"$db", "$grown"},
                   "[\"Zed\"]"},
                  {"the only source is the default: inputs and cells use it",
                   "[:find ?n . :in $src ?e :where [$src ?e :person/name ?n]]",
                   {"$grown", "[:person/name \"Zed\"]"},
                   "\"Zed\""},
                  {"without $ the smallest name is the default",
                   "[:find ?a . :in $b $a ?e :where [$a ?e :person/age ?a]]",
                   {"$db", "$grown", "[:person/name \"Zed\"]"},
                   "5"},
                  {"$ is the default whatever its position",
                   "[:find ?a . :in $a $ ?e :where [$a ?e :person/age ?a]]",
                   {"$grown", "$db", "[:person/name \"Zed\"]"},
                   "error: type error: lookup ref [:person/name \"Zed\"] did not resolve"},
                  {"a later source of the same name replaces the earlier",
                   "[:find ?a . :in $ $ :where [?e :person/name \"Zed\"] [?e :person/age ?a]]",
                   {"$db", "$grown"},
                   "5"},
              });
}

// A query may bind no source at all. It fails only when something needs the default database, and
// these cases mark where that happens.
TEST(Run, NoDefaultDatabase) {
  QueryRunner r;
  // In the first case the call itself works and the error comes when its row is rendered; in the
  // second the constant 1 already fails as an argument. Without rows there is nothing to render,
  // so the empty collection and relation give the usual empty answers. A lookup ref with no
  // database to resolve it is reported like any other value that cannot be converted.
  check_cases(r, {
                     {"a row to render",
                      "[:find ?y :in ?x :where [(inc ?x) ?y]]",
                      {"1"},
                      "error: unknown database source $"},
                     {"a constant argument needs a database",
                      "[:find ?y :in ?x :where [(+ ?x 1) ?y]]",
                      {"1"},
                      "error: type error: bad call argument 1"},
                     {"an aggregate to render",
                      "[:find (count ?x) . :in [?x ...]]",
                      {"[1 2]"},
                      "error: unknown database source $"},
                     {"no row, relation", "[:find ?x :in [?x ...]]", {"[]"}, "[]"},
                     {"no row, scalar", "[:find ?x . :in [?x ...]]", {"[]"}, "nil"},
                     {"no row, tuple", "[:find [?x ?y] :in [[?x ?y]]]", {"[]"}, "nil"},
                     {"a lookup ref needs a database",
                      "[:find ?x :in [?x ...]]",
                      {"[[:person/name \"Bob\"]]"},
                      "error: type error: cannot convert input [:person/name \"Bob\"]"},
                 });
}

// An aggregate works on the distinct tuples of the :find and :with variables. Adding a variable to
// :with is therefore how equal values from different entities are kept apart.
TEST(Run, Aggregates) {
  QueryRunner r;
  // Parents of the people younger than 44 (Carol, Dave, Eve): Alice (70)
  // once and Bob (45) twice; without :with the two 45s are one tuple.
  const char* young = ":where [?c :person/age ?ca] [(< ?ca 44)] [?c :person/parent ?p] [?p :person/age ?a]]";
  // Without :with the ages are 70 and 45: sum 115, average 57.5. With ?c there is one tuple per
  // child, 70, 45 and 45: sum 160, and 160 / 3 gives the long fraction. Likewise there are 2
  // distinct parents but 4 pairs of child and parent. Groups are formed by the plain :find
  // elements only, so ?c in :with does not split them, and the groups are sorted by the columns as
  // written: 20 comes before 45. No input rows means no group, so even count gives [] or nil and
  // not 0.
  check_cases(
      r, {
             {"count of distinct values", "[:find (count ?p) . :where [_ :person/parent ?p]]", {"$db"}, "2"},
             {"count with :with counts pairs",
              "[:find (count ?p) . :with ?c :where [?c :person/parent ?p]]",
              {"$db"},
              "4"},
             {"sum without :with", (std::string("[:find (sum ?a) . ") + young).c_str(), {"$db"}, "115"},
             {"sum with :with", (std::string("[:find (sum ?a) . :with ?c ") + young).c_str(), {"$db"}, "160"},
             {"avg without :with", (std::string("[:find (avg ?a) . ") + young).c_str(), {"$db"}, "57.5"},
             {"avg with :with",
              (std::string("[:find (avg ?a) . :with ?c ") + young).c_str(),
              {"$db"},
              "53.333333333333336"},
             {"grouped by the other elements",
              "[:find ?p (count ?c) :where [?c :person/parent ?p]]",
              {"$db"},
              "[[1000 2] [1001 2]]"},
             {"group key ignores :with; column order kept",
              "[:find (max ?a) ?p :with ?c :where [?c :person/parent ?p] [?c :person/age ?a]]",
              {"$db"},
              "[[20 1001] [45 1000]]"},
             {"min and max", "[:find [(min ?a) (max ?a)] :where [_ :person/age ?a]]", {"$db"}, "[18 70]"},
             {"distinct is a set",
              "[:find (distinct ?p) . :with ?c :where [?c :person/parent ?p]]",
              {"$db"},
              "#{1000 1001}"},
             {"count over an empty collection: no row (relation)",
              "[:find (count ?x) :in $ [?x ...]]",
              {"$db", "[]"},
              "[]"},
             {"count over an empty collection: no row (scalar)",
              "[:find (count ?x) . :in $ [?x ...]]",
              {"$db", "[]"},
              "nil"},
             {"sum over no match: no row",
              "[:find (sum ?a) . :where [?e :person/name \"Zed\"] [?e :person/age ?a]]",
              {"$db"},
              "nil"},
             {"aggregate errors pass through",
              "[:find (sum ?n) . :where [_ :person/name ?n]]",
              {"$db"},
              "error: type error: sum requires numbers"},
         });
}

// In the second query the two longs 7 are one value and merge before rendering, while the
// reference 7 is another. Two values remain that print alike, hence [7 7] and neither one 7 nor
// three.
TEST(Run, RenderedRowsAreSortedByEdnOrder) {
  QueryRunner r;
  // The unknown keywords get ids in the order met (:a/z first), so Value
  // order differs from the rendered order.
  EXPECT_EQ(r.text("[:find [?x ...] :in $ [?x ...]]", {"$db", "[:a/z :a/b]"}), "[:a/b :a/z]");
  // Rendered rows are never merged again.
  EXPECT_EQ(r.text("[:find [?x ...] :in $ [?x ...]]", {"$db", "[7 #eid 7 7]"}), "[7 7]");
}

// Input rows arrive unordered and repeated, so the projection sorts and
// deduplicates them; Value order (Long < Keyword < Str < Ref) and the
// rendered order (a Ref renders as a Long; Str < Keyword) disagree, so the
// rendered rows are sorted again, by every cell in turn.
TEST(Run, ResultRowsAreDistinctTuplesInRenderedOrder) {
  QueryRunner r;
  const char* pairs = "[:find ?x ?y :in $ [[?x ?y]]]";
  // In the :with case ("b", 1), ("a", 2) and ("a", 3) are distinct tuples, so "a" appears twice
  // once ?x is left out. The long texts share "abcdefgh", so the order has to come from what
  // follows and, for the two equal ones, from the numbers 2 and 4. The cases with #eid 7 mix it
  // with the long 7: by Value the long would come first, but both print as 7, so the second cell
  // alone must decide, and "a" from a reference precedes "ab" from the long.
  check_cases(
      r,
      {
          {"find columns in another order than the rows'",
           "[:find ?y ?x :in $ [[?x ?y]]]",
           {"$db", "[[3 \"a\"] [1 \"b\"] [2 \"a\"] [1 \"b\"]]"},
           "[[\"a\" 2] [\"a\" 3] [\"b\" 1]]"},
          {":with keeps apart rows that render alike",
           "[:find ?y :with ?x :in $ [[?x ?y]]]",
           {"$db", "[[1 \"b\"] [2 \"a\"] [3 \"a\"] [3 \"a\"]]"},
           "[[\"a\"] [\"a\"] [\"b\"]]"},
          {"texts that tie in their first eight bytes",
           "[:find ?y ?x :in $ [[?x ?y]]]",
           {"$db", "[[1 \"abcdefgh2\"] [2 \"abcdefgh1\"] [3 \"abcdefgh\"] [4 \"abcdefgh1\"]]"},
           "[[\"abcdefgh\" 3] [\"abcdefgh1\" 2] [\"abcdefgh1\" 4] [\"abcdefgh2\" 1]]"},
          {"negative longs first", pairs, {"$db", "[[-2 1] [3 0] [-10 2] [-2 1]]"}, "[[-10 2] [-2 1] [3 0]]"},
          {"a column of several kinds",
           pairs,
           {"$db", "[[:k/a 1] [\"z\" 2] [7 3]]"},
           "[[7 3] [\"z\" 2] [:k/a 1]]"},
          {"strings decide among rows whose first cells render alike",
           pairs,
           {"$db", "[[7 \"ab\"] [#eid 7 \"a\"] [-1 \"z\"] [#eid 7 \"abc\"]]"},
           "[[-1 \"z\"] [7 \"a\"] [7 \"ab\"] [7 \"abc\"]]"},
          {"longs decide among rows whose first cells render alike",
           pairs,
           {"$db", "[[#eid 7 2] [7 10] [#eid 7 -5]]"},
           "[[7 -5] [7 2] [7 10]]"},
          {"a collection of several kinds",
           "[:find [?x ...] :in $ [?x ...]]",
           {"$db", "[\"b\" :k/a \"a\" 3 #eid 2]"},
           "[2 3 \"a\" \"b\" :k/a]"},
      });

  // References above the largest long all render as it: the names decide.
  auto parts = family::family_parts();
  // Dave gets the largest 64-bit id and Eve the one below it. Both exceed the largest long and
  // print as 9223372036854775807. By id Eve's row would come first, so finding Dave first shows
  // that the printed cells were compared and the names broke the tie.
  parts.add(family::kDave, family::kFriend, Value::Ref(EntityId(~uint64_t{0})));
  parts.add(family::kEve, family::kFriend, Value::Ref(EntityId(~uint64_t{0} - 1)));
  const tolvek_db::Db big = family::build(std::move(parts));
  r.source("$big", big);
  // The age test keeps Dave (20) and Eve (18). The query sees the enlarged database as $, because
  // inputs are matched to :in by position and not by the name under which the runner knows them.
  // The row with 1003 is a friend Dave already has in the family data.
  EXPECT_EQ(r.text("[:find ?f ?n :in $ :where [?e :person/age ?a] [(< ?a 21)] [?e :person/friend ?f] "
                   "[?e :person/name ?n]]",
                   {"$big"}),
            "[[1003 \"Dave\"] [9223372036854775807 \"Dave\"] [9223372036854775807 \"Eve\"]]");
}

TEST(Run, DatomsVisitedAndFuel) {
  QueryRunner r;
  // Uses run_query because text() returns only the printed result and drops the count of visited
  // datoms.
  auto out = r.run_query("[:find ?a . :where [?e :person/name \"Bob\"] [?e :person/age ?a]]", {"$db"});
  // Has to be an ASSERT: the lines below read through out, which holds no output when the run
  // failed.
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->result, Edn::Long(45));
  // Asks only for some visits, so a different clause order or index choice does not break the
  // test.
  EXPECT_GT(out->datoms_visited, 0u);

  auto none = r.run_query("[:find ?x . :in $ ?x]", {"$db", "1"});
  ASSERT_TRUE(none.ok()) << none.error();
  // With no :where clause nothing is scanned, so here the count must be exactly zero.
  EXPECT_EQ(none->datoms_visited, 0u);

  ExecOptions tight;
  // The family has five names to scan, so one unit of fuel runs out on the way. The run must then
  // report an error and not return the names found so far.
  tight.fuel = 1;
  EXPECT_EQ(r.text("[:find ?n :where [_ :person/name ?n]]", {"$db"}, tight), "error: query fuel exhausted");
  ExecOptions enough;
  enough.fuel = 1000;
  EXPECT_EQ(r.text("[:find ?a . :where [?e :person/name \"Bob\"] [?e :person/age ?a]]", {"$db"}, enough),
            "45");
}

// A hook that doubles a long under the name "twice".
class Twice : public ExternalFunctionHook {
 public:
  // The two layers of the return type mean different things: an empty optional says that the hook
  // does not know the name, while a QResult inside it is the hook's answer, be it a value or an
  // error.
  std::optional<QResult<CallResult>> call(std::string_view name,
                                          std::span<const tolvek_core::Value> args) const override {
    // Other names must be declined here, or the hook would answer for functions it does not
    // implement.
    if (name != "twice") return std::nullopt;
    // Expects one argument, a long, which is what the test below passes: 21 gives 42.
    return QResult<CallResult>(CallResult::Scalar(Value::Long(2 * args[0].as_long())));
  }
};

TEST(Run, FunctionHookOfTheOptionsIsConsulted) {
  QueryRunner r;
  const char* q = "[:find ?y . :in $ ?x :where [(twice ?x) ?y]]";
  ExecOptions opts;
  // The options share ownership of the hook, so the copy of opts made for each call keeps it alive
  // during the run.
  opts.functions = std::make_shared<const Twice>();
  EXPECT_EQ(r.text(q, {"$db", "21"}, opts), "42");
  // The same runner and query without the options no longer know the name: a hook belongs to the
  // options of one run and leaves nothing behind in the runner.
  EXPECT_EQ(r.text(q, {"$db", "21"}), "error: unsupported: unknown function or predicate twice");
}

// A pull accepts a reference or a non-negative long as its entity; a negative long or a string
// ends the run with a type error.
TEST(Run, PullInFind) {
  QueryRunner r;
  // A scalar :find gives the pulled map itself, while a relation puts it into the row as one more
  // cell. The pattern [1] is malformed, yet the last case gives [] because no row asks for the
  // pull; the check after the table runs the same pattern with a row and expects an error.
  check_cases(r, {
                     {"pull of a ref",
                      "[:find (pull ?e [:person/name]) . :where [?e :person/age 18]]",
                      {"$db"},
                      "{:person/name \"Eve\"}"},
                     {"pull of a non-negative long",
                      "[:find (pull ?e [:person/name]) . :in $ ?e]",
                      {"$db", "1001"},
                      "{:person/name \"Bob\"}"},
                     {"pull beside a variable",
                      "[:find ?a (pull ?e [:person/name]) :where [?e :person/age ?a] [(< ?a 20)]]",
                      {"$db"},
                      "[[18 {:person/name \"Eve\"}]]"},
                     {"pull of a negative long",
                      "[:find (pull ?e [:person/name]) . :in $ ?e]",
                      {"$db", "-1"},
                      "error: type error: pull requires an entity-valued variable"},
                     {"pull of a string",
                      "[:find (pull ?e [:person/name]) . :in $ ?e]",
                      {"$db", "\"Bob\""},
                      "error: type error: pull requires an entity-valued variable"},
                     {"malformed pattern, no row",
                      "[:find (pull ?e [1]) :where [?e :person/name \"Zed\"]]",
                      {"$db"},
                      "[]"},
                 });
  // With a row the malformed pattern is reported (by the pull parser).
  EXPECT_EQ(r.text("[:find (pull ?e [1]) :where [?e :person/name \"Eve\"]]", {"$db"}).rfind("error: ", 0),
            0u);
}

// Runs two queries with the same options against one database to show the difference: the hydrator
// decides what a pattern clause sees, but it does not reach a pull in :find.
TEST(Run, PullInFindIgnoresTheHydrator) {
  auto parts = family_parts();
  // Takes a copy of the fixture's class, changes only the policy for a missing key, and inserts it
  // again. This has to happen before build() consumes the parts.
  auto cls = *parts.schema.class_(tolvek_core::EntityId(kPii));
  cls.on_missing_key = tolvek_core::MissingKeyPolicy::Hide;
  parts.schema.insert_class(cls);
  const auto db = build(std::move(parts));
  QueryRunner r;
  r.source("$hide", db);
  ExecOptions opts;
  // The hydrator is given an empty set of class keys, so it has none for the class of the secret
  // and the Hide policy set above decides: the pattern finds no value at all.
  opts.hydrator = std::make_shared<const tolvek_db::Hydrator>(tolvek_db::ClassKeys{});
  // The pattern clause sees what the hydrator shows: the value is hidden.
  EXPECT_EQ(r.text("[:find ?s :where [_ :person/secret ?s]]", {"$hide"}, opts), "[]");
  // The pull in :find has no hydrator: the sealed value shows redacted.
  EXPECT_EQ(
      r.text("[:find (pull ?e [:person/secret]) . :where [?e :person/name \"Alice\"]]", {"$hide"}, opts),
      expected("{:person/secret #tolvek/redacted {:class :class/pii :type :db.type/string}}"));
}

}  // namespace
}  // namespace tolvek_query::test
