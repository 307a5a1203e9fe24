/*
 * Checks the query parser through tables of EDN text and expected text. Each row is read by edn()
 * and passed to ast::parse_query; a success is compared through render(), a failure through the
 * error's display text, so a change to either format shows up here as well as a change in parsing.
 * The tests of accepted input cover sections, find shapes, find elements and :in bindings, and the
 * tests of rejected input follow the same parts and also fix which error wins when several apply.
 * The last test looks at ast::normalize_to_map alone, the step that turns the vector form into a
 * map.
 */
#include "query/parse/parse.h"

#include <gtest/gtest.h>

#include "query/ast_test_text.h"

namespace tolvek_query {
namespace {

using test::edn;
using test::render;

// One row of a table. The same type serves both helpers, so the table a row stands in decides
// whether `expected` is a tree or an error.
struct ParseCase {
  const char* query;
  const char* expected;  // rendered tree, or the error's display text
};

// The fatal check guards the dereference of q below it. It leaves only this helper, so the
// remaining rows of the table still run. The message is built on failure only, so error() is not
// called on a parsed query.
void expect_parses(const ParseCase& c) {
  auto q = ast::parse_query(edn(c.query));
  ASSERT_TRUE(q.ok()) << c.query << " -> " << q.error().display();
  EXPECT_EQ(render(*q), c.expected) << c.query;
}

// Mirror image of expect_parses: an unexpected success prints the tree that came out, and error()
// is read only once the failure is certain. The whole display text has to match, prefix included.
void expect_fails(const ParseCase& c) {
  auto q = ast::parse_query(edn(c.query));
  ASSERT_FALSE(q.ok()) << c.query << " parsed as " << render(*q);
  EXPECT_EQ(q.error().display(), c.expected) << c.query;
}

// In the rendered text a data pattern shows its source and then five positions, with _ for those
// left out: [?e :a 1] becomes [$ ?e :a 1 _ _]. The $ comes from the default source, even where :in
// is empty. The rows also show that sections may come in any order.
TEST(ParseQueryTest, QueryFormsAndSections) {
  const ParseCase cases[] = {
      // Only the first of repeated sections counts.
      {"[:find ?e :where [?e :a 1] :where [?e :b 2]]",
       R"(find=rel[?e] with=[] in=[Db("$")] where=[$ ?e :a 1 _ _])"},
      // Unknown sections are ignored; a namespaced keyword belongs to the
      // open section.
      {"[:find ?x :timeout 10 :db/x :where [?x :a]]",
       R"(find=rel[?x] with=[] in=[Db("$")] where=[$ ?x :a _ _ _])"},
      // A present but empty :in binds nothing; a missing one gives [$].
      {"[:find ?x :in :where [?x :a]]", "find=rel[?x] with=[] in=[] where=[$ ?x :a _ _ _]"},
      {"[:find ?x :where [?x :a]]", R"(find=rel[?x] with=[] in=[Db("$")] where=[$ ?x :a _ _ _])"},
      {"{:find [?x] :where [[?x :a]]}", R"(find=rel[?x] with=[] in=[Db("$")] where=[$ ?x :a _ _ _])"},
      // Sections may be lists; other map keys are ignored.
      {"{:find (?x) :in ($ ?x) :where () :other 1 find 2}",
       R"(find=rel[?x] with=[] in=[Db("$"), Scalar("?x")] where=)"},
      {"[:find ?x :with ?y ?z :where [?x :a ?y] [?x :b ?z]]",
       R"(find=rel[?x] with=[?y ?z] in=[Db("$")] where=[$ ?x :a ?y _ _] [$ ?x :b ?z _ _])"},
      {"[:where [?x :a] :find ?x]", R"(find=rel[?x] with=[] in=[Db("$")] where=[$ ?x :a _ _ _])"},
  };
  for (const auto& c : cases) expect_parses(c);
}

// Most shapes appear in both query forms. The map form needs one more pair of brackets, because
// the value of :find is already the vector of elements: [:find [?a ?b]] corresponds to {:find [[?a
// ?b]]}. With a single pair, {:find [?x .]} is the scalar shape, and [[]] is a tuple without
// elements.
TEST(ParseQueryTest, FindShapes) {
  const ParseCase cases[] = {
      {"[:find ?x . :where [?x]]", R"(find=scalar[?x] with=[] in=[Db("$")] where=[$ ?x _ _ _ _])"},
      {"{:find [?x .] :where [[?x]]}", R"(find=scalar[?x] with=[] in=[Db("$")] where=[$ ?x _ _ _ _])"},
      {"[:find [?x ...] :where [?x]]", R"(find=coll[?x] with=[] in=[Db("$")] where=[$ ?x _ _ _ _])"},
      {"{:find [[?x ...]] :where [[?x]]}", R"(find=coll[?x] with=[] in=[Db("$")] where=[$ ?x _ _ _ _])"},
      {"[:find [?a ?b] :where [?a :p ?b]]",
       R"(find=tuple[?a ?b] with=[] in=[Db("$")] where=[$ ?a :p ?b _ _])"},
      {"{:find [[?a ?b]] :where [[?a :p ?b]]}",
       R"(find=tuple[?a ?b] with=[] in=[Db("$")] where=[$ ?a :p ?b _ _])"},
      {"{:find [[]]}", R"(find=tuple[] with=[] in=[Db("$")] where=)"},
      {"[:find ?a ?b :where [?a :p ?b]]", R"(find=rel[?a ?b] with=[] in=[Db("$")] where=[$ ?a :p ?b _ _])"},
      // A single aggregate is a relation of one column.
      {"[:find (count ?x) :where [?x]]", R"(find=rel[(count ?x)] with=[] in=[Db("$")] where=[$ ?x _ _ _ _])"},
      {"[:find (count ?x) . :where [?x]]",
       R"(find=scalar[(count ?x)] with=[] in=[Db("$")] where=[$ ?x _ _ _ _])"},
      // "?" alone is a variable.
      {"[:find ? :in ?]", R"(find=rel[?] with=[] in=[Scalar("?")] where=)"},
  };
  for (const auto& c : cases) expect_parses(c);
}

// These rows mark how little the parser checks. An unknown aggregate such as frobnicate passes, as
// does a count of -1, and a pull pattern may be the number 42. The largest 64-bit integer must
// come through unchanged.
TEST(ParseQueryTest, FindElements) {
  const ParseCase cases[] = {
      // Aggregate names and the sign of n are not checked here.
      {"[:find (count ?x) (min 3 ?x) (min -1 ?x) (frobnicate ?x) :where [?x]]",
       R"(find=rel[(count ?x) (min 3 ?x) (min -1 ?x) (frobnicate ?x)] with=[] in=[Db("$")] where=[$ ?x _ _ _ _])"},
      {"[:find (pull ?e [*]) :where [?e]]",
       R"(find=rel[(pull ?e [*])] with=[] in=[Db("$")] where=[$ ?e _ _ _ _])"},
      // The pull pattern is kept unparsed, whatever it is.
      {"[:find (pull ?e 42) :where [?e]]",
       R"(find=rel[(pull ?e 42)] with=[] in=[Db("$")] where=[$ ?e _ _ _ _])"},
      {"[:find (sample 9223372036854775807 ?x) :where [?x]]",
       R"(find=rel[(sample 9223372036854775807 ?x)] with=[] in=[Db("$")] where=[$ ?x _ _ _ _])"},
      {"[:find (pull ?e [*]) ?e (sum ?v) :where [?e :n ?v]]",
       R"(find=rel[(pull ?e [*]) ?e (sum ?v)] with=[] in=[Db("$")] where=[$ ?e :n ?v _ _])"},
  };
  for (const auto& c : cases) expect_parses(c);
}

// The shape of the vector decides the kind of binding: a trailing ... makes a collection, a single
// inner vector makes a relation, anything else is a tuple. So [[]] is a relation without columns
// while [] is a tuple without variables. An explicit :in replaces the default $, which is why most
// of these rows show no Db.
TEST(ParseQueryTest, InBindings) {
  const ParseCase cases[] = {
      {"[:find ?x :in $ $hist % ?x]",
       R"(find=rel[?x] with=[] in=[Db("$"), Db("$hist"), Rules, Scalar("?x")] where=)"},
      {"[:find ?a :in [?a ?b]]", R"(find=rel[?a] with=[] in=[Tuple(["?a", "?b"])] where=)"},
      {"[:find ?a :in [?a ...]]", R"(find=rel[?a] with=[] in=[Coll("?a")] where=)"},
      {"[:find ?a :in [[?a ?b]]]", R"(find=rel[?a] with=[] in=[Rel(["?a", "?b"])] where=)"},
      {"[:find ?a :in [[]] [] ?a]", R"(find=rel[?a] with=[] in=[Rel([]), Tuple([]), Scalar("?a")] where=)"},
      // A one-element vector that is not itself a vector is a tuple.
      {"[:find ?a :in [?a]]", R"(find=rel[?a] with=[] in=[Tuple(["?a"])] where=)"},
  };
  for (const auto& c : cases) expect_parses(c);
}

// The vector form has to open with a plain keyword; a symbol or a namespaced keyword does not
// start a section. In the map form neither the symbol find nor :db/find counts as :find. Lists are
// accepted as section values, but sets, maps and atoms are not. Rows with two mistakes fix the
// order of the checks: with both :in and :where set to 1, the error names :in.
TEST(ParseQueryTest, ErrorsOfTheQueryFormAndSections) {
  const ParseCase cases[] = {
      {"(:find ?x)", "query parse error: query must be a map or vector"},
      {"nil", "query parse error: query must be a map or vector"},
      {"#{:find}", "query parse error: query must be a map or vector"},
      {"[?x :find ?x]", "query parse error: vector query must start with a keyword"},
      {"[:db/x :find ?x]", "query parse error: vector query must start with a keyword"},
      {"[]", "query parse error: query requires :find"},
      {"{}", "query parse error: query requires :find"},
      {"[:where [?x :a]]", "query parse error: query requires :find"},
      {"{find [?x] :db/find [?x]}", "query parse error: query requires :find"},
      {"{:find ?x}", "query parse error: :find must be a vector"},
      {"{:find #{?x}}", "query parse error: :find must be a vector"},
      {"{:find [?x] :with ?x}", "query parse error: :with must be a vector"},
      {"{:find [?x] :in $}", "query parse error: :in must be a vector"},
      {"{:find [?x] :where {}}", "query parse error: :where must be a vector"},
      {"[:find :where [?x]]", "query parse error: :find requires at least one element"},
      {"{:find ()}", "query parse error: :find requires at least one element"},
      // Sections are checked in the order find, with, in, where.
      {"{:find [1] :with ?y}", "query parse error: bad find element 1"},
      {"{:find [?x] :with [y] :in 1}", "query parse error: expected variable, got y"},
      {"{:find [?x] :in 1 :where 1}", "query parse error: :in must be a vector"},
      {"{:find [?x] :in [1] :where 1}", "query parse error: bad :in binding 1"},
  };
  for (const auto& c : cases) expect_fails(c);
}

// A call with one argument takes a variable, and one with two takes an integer and then a
// variable. Hence (max 1.5 ?x) and (min x ?y) are malformed, whereas (min 3 x) has the right shape
// and fails later, on the variable. Brackets matter too: [?x ...] is a collection only as a single
// element, so {:find [?x ...]} reports ... as a bad element. When adding rows, note that a hex
// escape swallows any hex digits directly behind it; a space or parenthesis ends it.
TEST(ParseQueryTest, ErrorsOfFindElements) {
  const ParseCase cases[] = {
      {"[:find [?x ?y ...]]", "query parse error: collection find takes one element"},
      {"[:find [...]]", "query parse error: collection find takes one element"},
      {"{:find [?x ...]}", "query parse error: bad find element ..."},
      {"[:find ...]", "query parse error: bad find element ..."},
      {"[:find ?x 1]", "query parse error: bad find element 1"},
      {"[:find x]", "query parse error: bad find element x"},
      {"[:find \"?x\"]", "query parse error: bad find element \"?x\""},
      {"[:find [?x] ?y]", "query parse error: bad find element [?x]"},
      {"[:find [?x [?y]]]", "query parse error: bad find element [?y]"},
      {"[:find [1 ...]]", "query parse error: bad find element 1"},
      {"[:find {:a 1, :b 2}]", "query parse error: bad find element {:a 1, :b 2}"},
      {"[:find ()]", "query parse error: empty find call"},
      {"[:find (1 ?x)]", "query parse error: find call must start with a symbol"},
      {"[:find (?x)]", "query parse error: malformed aggregate (?x \xE2\x80\xA6)"},
      {"[:find (pull ?e)]", "query parse error: pull takes an entity variable and a pattern"},
      {"[:find (pull ?e [*] 1)]", "query parse error: pull takes an entity variable and a pattern"},
      {"[:find (pull e [*])]", "query parse error: expected variable, got e"},
      {"[:find (min x ?y)]", "query parse error: malformed aggregate (min \xE2\x80\xA6)"},
      {"[:find (sum)]", "query parse error: malformed aggregate (sum \xE2\x80\xA6)"},
      {"[:find (max 1 2 3)]", "query parse error: malformed aggregate (max \xE2\x80\xA6)"},
      {"[:find (max 1.5 ?x)]", "query parse error: malformed aggregate (max \xE2\x80\xA6)"},
      {"[:find (count x)]", "query parse error: expected variable, got x"},
      {"[:find (count _)]", "query parse error: expected variable, got _"},
      {"[:find (min 3 x)]", "query parse error: expected variable, got x"},
      {"[:find (count \"?x\")]", "query parse error: expected variable, got \"?x\""},
      // The first failing element wins.
      {"[:find 1 (count x)]", "query parse error: bad find element 1"},
  };
  for (const auto& c : cases) expect_fails(c);
}

// A name that is fine on its own may be wrong inside a vector: $ is a source at the top level, but
// [$ ...] demands a variable. The relation shape needs exactly one inner vector, so [[?a] ?b] is
// read as a tuple and fails on its first member. As elsewhere, the first bad binding is the one
// reported.
TEST(ParseQueryTest, ErrorsOfWithAndIn) {
  const ParseCase cases[] = {
      {"[:find ?x :with y]", "query parse error: expected variable, got y"},
      {"[:find ?x :with [?y]]", "query parse error: expected variable, got [?y]"},
      {"[:find ?x :in (?x)]", "query parse error: bad :in binding (?x)"},
      {"[:find ?x :in 1]", "query parse error: bad :in binding 1"},
      {"[:find ?x :in x]", "query parse error: bad :in binding x"},
      {"[:find ?x :in _]", "query parse error: bad :in binding _"},
      {"[:find ?x :in [?x ?y ...]]", "query parse error: collection binding takes one variable"},
      {"[:find ?x :in [...]]", "query parse error: collection binding takes one variable"},
      {"[:find ?x :in [$ ...]]", "query parse error: expected variable, got $"},
      {"[:find ?x :in [?a b]]", "query parse error: expected variable, got b"},
      {"[:find ?x :in [[?a _]]]", "query parse error: expected variable, got _"},
      {"[:find ?x :in [[?a] ?b]]", "query parse error: expected variable, got [?a]"},
      {"[:find ?x :in $ 1 (?y)]", "query parse error: bad :in binding 1"},
  };
  for (const auto& c : cases) expect_fails(c);
}

// A namespaced keyword does not open a section, so :db/x lands in :where as a clause and is
// rejected there. In the last row ?y is bound by no clause, yet the misplaced (and ...) is what
// gets reported.
TEST(ParseQueryTest, WhereErrorsReachTheCaller) {
  const ParseCase cases[] = {
      {"[:find ?x :where [?x :a] 1]", "query parse error: bad clause 1"},
      {"[:find ?x :where [?x :a] :db/x]", "query parse error: bad clause :db/x"},
      {"[:find ?x :where [$]]", "query parse error: data pattern takes one to five positions"},
      // Parse errors come before validation.
      {"[:find ?y :where [?x :a] (and [?x :b])]",
       "query parse error: (and \xE2\x80\xA6) is only valid inside or"},
  };
  for (const auto& c : cases) expect_fails(c);
}

// Entries come out ordered by key, and a repeated section stays as a separate entry, in input
// order. That order matters because parse_query uses the first of them. The unknown keyword :db/x
// stays in the section that is open, here the second :where, and :in with nothing after it becomes
// an empty vector.
TEST(NormalizeToMapTest, GroupsSectionsByKeyStably) {
  auto m = ast::normalize_to_map(edn("[:where 1 :find ?x :where 2 3 :db/x :in]"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->display(), "{:find [?x], :in [], :where [1], :where [2 3 :db/x]}");
  // An empty vector is no error at this stage; parse_query later rejects it for lacking :find.
  auto e = ast::normalize_to_map(edn("[]"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->display(), "{}");
  // A query already in map form comes back equal to the input.
  auto same = ast::normalize_to_map(edn("{:find [?x]}"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, edn("{:find [?x]}"));
}

}  // namespace
}  // namespace tolvek_query
