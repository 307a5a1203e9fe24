/*
 * Checks the rules a query must meet after its text has been read. Each test walks a table of
 * query or clause strings, turns the text into a form with edn and hands it to the parser, so the
 * cases stay readable as queries. Whole queries go through parse_query, which reports validation
 * failures as its own error; single clauses go through parse_clause and then straight to
 * clause_vars or validate_or. The variable set that clause_vars yields is the idea behind the
 * other tests: it explains which variables count as mentioned and which or branches agree.
 */
#include "query/parse/validate.h"

#include <gtest/gtest.h>

#include <string>

#include "query/ast_test_text.h"
#include "query/parse/parse.h"

namespace tolvek_query {
namespace {

using test::edn;

// Joins the names with single spaces in the set's own iteration order. The expected strings are
// therefore written sorted and without repeats: [$h ?e :a _ ?e] gives just "?e".
std::string vars_text(const ast::VarSet& vars) {
  std::string out;
  for (const auto& v : vars) out += (out.empty() ? "" : " ") + v;
  return out;
}

// A plain not, or or and passes up what its inner clauses mention, while not-join and or-join pass
// up only their join list. So (not (or-join [?k] [?k ?j]) [?m]) gives ?k and ?m, and ?j stays
// hidden. Sources, constants, function and rule names and _ add nothing.
TEST(ClauseVarsTest, EveryClauseKind) {
  const struct {
    const char* clause;
    const char* vars;
  } cases[] = {
      {"[?e ?a ?v ?tx ?added]", "?a ?added ?e ?tx ?v"},
      {"[$h ?e :a _ ?e]", "?e"},
      {"[(> ?x ?y 1 _)]", "?x ?y"},
      {"[(f ?x) [?a _ ?b]]", "?a ?b ?x"},
      {"[(f ?x) [[_ ?c]]]", "?c ?x"},
      {"[(f) [?d ...]]", "?d"},
      {"[(f) [_ ...]]", ""},
      {"[(f) ?s]", "?s"},
      {"(r ?x _ 1 ?y)", "?x ?y"},
      {"(not [?x :a ?y] [(f ?z)])", "?x ?y ?z"},
      {"(not-join [?x] [?x :a ?y])", "?x"},
      {"(or [?x :a ?y] (and [?z] [?w]))", "?w ?x ?y ?z"},
      {"(or-join [?x ?q] [?x :a ?y])", "?q ?x"},
      {"(or)", ""},
      {"(not (or-join [?k] [?k ?j]) [?m])", "?k ?m"},
  };
  for (const auto& c : cases) {
    auto clause = ast::parse_clause(edn(c.clause));
    ASSERT_TRUE(clause.ok()) << c.clause;
    EXPECT_EQ(vars_text(ast::clause_vars(*clause)), c.vars) << c.clause;
  }
}

// The error is the complete display() text, so a change of wording or prefix fails the case.
struct ValidateCase {
  const char* query;
  const char* error;  // nullptr when the query is valid
};

// A :find or :with variable must be mentioned by :in or by the variable set of a :where clause.
// Hence ?y inside a plain not counts, but ?y inside (not-join [?x] ...) is unbound. When a query
// breaks several rules only one error comes back, and the last rows pin down which.
TEST(ValidateTest, BoundVariables) {
  const ValidateCase cases[] = {
      // Any mention counts, whatever the clause or its position.
      {"[:find ?x :where [(> ?x 1)]]", nullptr},
      {"[:find ?y :where [?x :a] (not [?x :b ?y])]", nullptr},
      {"[:find ?y :where [?x :a] (not-join [?x] [?x :b ?y])]", "unbound variable ?y"},
      {"[:find ?x :where (r ?x)]", nullptr},
      {"[:find ?b :where [(f) [_ ?b]]]", nullptr},
      {"[:find ?y :where (or-join [?x] [?x :a ?y])]", "unbound variable ?y"},
      {"[:find ?n :in $ ?n]", nullptr},
      {"[:find ?a ?b ?c ?d :in [?a ?b] [?c ...] [[?d]]]", nullptr},
      {"[:find ?x :in $ %]", "unbound variable ?x"},
      {"[:find ?x :in $x]", "unbound variable ?x"},
      {"[:find (count ?x) :where [?y]]", "unbound variable ?x"},
      {"[:find (min 2 ?x) :where [?y]]", "unbound variable ?x"},
      {"[:find (pull ?e [*]) :where [?y]]", "unbound variable ?e"},
      {"[:find ?y . :where [?x]]", "unbound variable ?y"},
      {"[:find [?y ...] :where [?x]]", "unbound variable ?y"},
      {"[:find [?x ?y] :where [?x]]", "unbound variable ?y"},
      {"{:find [[]]}", nullptr},
      {"[:find ?x :with ?y :where [?x]]", "unbound variable ?y"},
      {"[:find ?x :with ?x :where [?x]]", nullptr},
      // Find elements first, then :with, then the or-rule.
      {"[:find ?x :with ?y]", "unbound variable ?x"},
      {"[:find ?z :where (or [?x :a] [?y :b])]", "unbound variable ?z"},
      {"[:find ?x :with ?w :where [?x] (or [?x :a] [?y :b])]", "unbound variable ?w"},
      {"[:find ?x ?q :where [?x] (or [?x :a] [?y :b])]", "unbound variable ?q"},
  };
  for (const auto& c : cases) {
    auto q = ast::parse_query(edn(c.query));
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(q.ok()) << c.query << " -> " << q.error().display();
      continue;
    }
    ASSERT_FALSE(q.ok()) << c.query;
    EXPECT_EQ(q.error().display(), c.error) << c.query;
  }
  // The table compares text only; this compares the error value itself, for a query with neither
  // :in nor :where.
  auto unbound = ast::parse_query(edn("[:find ?x]"));
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error(), QueryError::Unbound("?x"));
}

// Branches are compared by their variable sets: {?x ?y} against {?x ?z} fails, and an empty (and)
// gives {} against {?x}, which fails too. With no branch or just one there is nothing to compare.
TEST(ValidateTest, OrBranchesMustMentionTheSameVariables) {
  // display() puts "query parse error: " before the message, so the prefix belongs here but not in
  // the QueryError::Parse value used by the validate_or test.
  const char* kMismatch = "query parse error: or branches must bind the same variables";
  // Unbound variables are reported before mismatched branches, so each :find variable here must be
  // mentioned somewhere. That is why [?x] stands beside (or), which mentions nothing.
  const ValidateCase cases[] = {
      {"[:find ?x :where (or [?x :a ?y] [?x :b ?z])]", kMismatch},
      {"[:find ?x :where (or-join [?x] [?x :a ?y] [?x :b ?z])]", nullptr},
      {"[:find ?x :where [?x] (or [?x :a] (and))]", kMismatch},
      {"[:find ?x :where [?x] (or)]", nullptr},
      {"[:find ?x :where [?x] (or (and))]", nullptr},
      {"[:find ?x :where (or [?x :a] (and [?x :b] [(f ?x)]))]", nullptr},
      {"[:find ?x :where (or [?x :a] [?x :b] [?x :c ?y])]", kMismatch},
      // A constant symbol is not a variable.
      {"[:find ?x :where (or [?x :a] [?x b])]", nullptr},
      // Nested in a not, a not-join, a branch of another or, an or-join.
      {"[:find ?x :where [?x] (not (or [?x :a ?y] [?x :b]))]", kMismatch},
      {"[:find ?x :where [?x] (not-join [?x] (or [?x :a ?y] [?x :b]))]", kMismatch},
      {"[:find ?x :where (or [?x] (or [?x :a ?y] [?x :b]))]", kMismatch},
      {"[:find ?x :where (or-join [?x] (and [?x] (or [?x :a ?y] [?x :b])) [?x])]", kMismatch},
      {"[:find ?x :where (or [?x] (not (or [?x :a ?y] [?x :b])))]", kMismatch},
      // Join variables on the outer or skip only its own comparison.
      {"[:find ?x :where (or-join [?x] [?x] (or-join [?x] [?x :a ?y] [?x :b]))]", nullptr},
      // A mismatching rule body is not this check's business: rule calls
      // are not expanded.
      {"[:find ?x :where (or (r ?x) (s ?x))]", nullptr},
  };
  for (const auto& c : cases) {
    auto q = ast::parse_query(edn(c.query));
    if (c.error == nullptr) {
      EXPECT_TRUE(q.ok()) << c.query << " -> " << q.error().display();
      continue;
    }
    ASSERT_FALSE(q.ok()) << c.query;
    EXPECT_EQ(q.error().display(), c.error) << c.query;
  }
}

// In the third case the inner or counts as {?x ?y} towards the outer comparison, yet its own
// branches are {?x} and {?y}, so a check of the top level alone would miss it.
TEST(ValidateOrTest, ChecksNestedOrsAfterTheOuterComparison) {
  const struct {
    const char* clause;
    bool ok;
  } cases[] = {
      {"[?x]", true},
      {"[(f ?x) ?y]", true},
      // Outer branches agree ({?x ?y} each); the inner or does not.
      {"(or [?x ?y] (or [?x] [?y]))", false},
      {"(or [?x ?y] (or [?x ?y] [?y ?x]))", true},
      {"(not [?x] (not [?y] (or [?x] [?y])))", false},
      {"(or-join [?x] [?q] [?r])", true},
  };
  for (const auto& c : cases) {
    auto clause = ast::parse_clause(edn(c.clause));
    // Parsing a lone clause must succeed even for mismatched branches; the refusal has to come
    // from validate_or.
    ASSERT_TRUE(clause.ok()) << c.clause;
    auto r = ast::validate_or(*clause);
    EXPECT_EQ(r.ok(), c.ok) << c.clause;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), QueryError::Parse("or branches must bind the same variables"));
    }
  }
}

}  // namespace
}  // namespace tolvek_query
