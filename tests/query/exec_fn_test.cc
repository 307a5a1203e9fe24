// Function clauses: argument resolution, ground, get-else, binding forms,
// and their error texts.
#include <gtest/gtest.h>

#include "query/exec/fn_clause.h"
#include "query/exec_harness.h"
#include "query/family_fixture.h"

namespace tolvek_query::test {
namespace {

using namespace family;

// One query run against family_db, with that database as its only source and no inputs. Answers
// and errors share one expected text, so a query that fails where an answer was due shows its
// error message in the mismatch.
struct Case {
  // Becomes part of the gtest test name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* query;
  // Tuples come from a std::set, so they are listed in Value order without duplicates; show()
  // gives empty text when no tuple is left.
  const char* expected;  // show() of the answer, or the full error text
};

class FnClauses : public ::testing::TestWithParam<Case> {};

TEST_P(FnClauses, AnswerOrError) {
  // ExecRun keeps a pointer to the database, so db has to outlive run.
  const auto db = family_db();
  ExecRun run(db);
  auto res = run.query(GetParam().query);
  EXPECT_EQ(res.ok() ? show(*res) : res.error().display(), GetParam().expected);
}

// The binding form decides how a result is read: [1 2 3] grounds to three rows under [?x ...] but
// is refused under a plain ?x. A result bound to an already bound variable acts as a filter, so
// (identity ?a) keeps each row while (inc ?a) never equals its own input. The get-else default is
// examined only when needed: _ passes for 1000, which has an age, and fails for 1999. A long
// default takes the attribute's type, so 5 becomes Instant(5) for :person/born.
const Case kCases[] = {
    {"PlusOne", "[:find ?b :where [?e :person/name \"Dave\"] [?e :person/age ?a] [(+ ?a 1) ?b]]", "[21]"},
    {"PredicateAsFunction", "[:find ?lt :where [1003 :person/age ?a] [1004 :person/age ?b] [(< ?a ?b) ?lt]]",
     "[false]"},
    {"PredicateWithCollBinding", "[:find ?lt :where [1003 :person/age ?a] [(< ?a 1) [?lt ...]]]",
     "type error: binding form does not fit result Scalar(Bool(false))"},
    {"BlankArgument", "[:find ?b :where [1003 :person/age ?a] [(+ ?a _) ?b]]",
     "query parse error: call arguments cannot be _"},
    {"NilArgument", "[:find ?b :where [1003 :person/age ?a] [(+ ?a nil) ?b]]",
     "type error: bad call argument nil"},
    // A result for a variable the row already binds keeps the rows it matches.
    {"ResultMatchesBound", "[:find ?a :where [?e :person/age ?a] [(< ?a 44)] [(identity ?a) ?a]]",
     "[18] [20] [43]"},
    {"ResultMismatchesBound", "[:find ?a :where [?e :person/age ?a] [(inc ?a) ?a]]", ""},
    {"TupleTwiceAgrees", "[:find ?x :where [(ground [4 4]) [?x ?x]]]", "[4]"},
    {"TupleTwiceDisagrees", "[:find ?x :where [(ground [4 5]) [?x ?x]]]", ""},
    {"GroundColl", "[:find ?x :where [(ground [1 2 3]) [?x ...]]]", "[1] [2] [3]"},
    {"GroundScalarOfVector", "[:find ?x :where [(ground [1 2 3]) ?x]]", "type error: cannot ground [1 2 3]"},
    {"GroundSet", "[:find ?x :where [(ground #{1 2}) [?x ...]]]", "type error: cannot ground #{1 2}"},
    {"GroundElementWithoutValue", "[:find ?x :where [(ground [1 nil]) [?x ...]]]",
     "type error: cannot ground nil"},
    {"GroundRel", R"([:find ?n ?s :where [(ground [[1 "a"] [2 "b"]]) [[?n ?s]]]])", R"([1 "a"] [2 "b"])"},
    {"GroundRelNotTuples", "[:find ?n :where [(ground [1]) [[?n]]]]",
     "type error: ground relation requires tuples"},
    {"GroundArity", "[:find ?n :where [(ground 1 2) ?n]]", "arity error: ground takes one constant"},
    {"GroundVariable", "[:find ?n :where [?e :person/age ?a] [(ground ?a) ?n]]",
     "arity error: ground takes one constant"},
    {"GetElseValue", "[:find ?n :where [(get-else $ 1000 :person/age 0) ?n]]", "[70]"},
    {"GetElseDefaultCoerced", "[:find ?n :where [(get-else $ 1999 :person/born 5) ?n]]", "[Instant(5)]"},
    {"GetElseNonEntity", R"([:find ?n :in $ :where [(ground "x") ?e] [(get-else $ ?e :person/age 0) ?n]])",
     "[0]"},
    {"GetElseBlankDefaultUnused", "[:find ?n :where [(get-else $ 1000 :person/age _) ?n]]", "[70]"},
    {"GetElseBlankDefaultNeeded", "[:find ?n :where [(get-else $ 1999 :person/age _) ?n]]",
     "query parse error: get-else default cannot be _"},
    {"GetElseBadDefault", "[:find ?n :where [(get-else $ 1999 :person/age nil) ?n]]",
     "type error: bad get-else default nil"},
    {"GetElseArity", "[:find ?n :where [(get-else $ 1000 :person/age) ?n]]",
     "arity error: get-else takes a source, entity, attribute, and default"},
    {"GetElseUnknownAttribute", "[:find ?n :where [(get-else $ 1000 :no/such 1) ?n]]",
     "unknown ident :no/such"},
    {"GetElseDefaultVariableUnbound", "[:find ?n :where [(get-else $ 1999 :person/age ?d) ?n]]",
     "unbound variable ?d"},
};
INSTANTIATE_TEST_SUITE_P(Family, FnClauses, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FnClausesNoSource, GroundAndConstantsNeedASource) {
  ExecRun run;
  // The input stays in place across queries, since each run reads the inputs from the start again,
  // so ?a is 41 in all three below.
  run.with_input(Value::Long(41));
  EXPECT_EQ(run.error("[:find ?n :in ?a :where [(ground 1) ?n]]"), "unknown database source $");
  EXPECT_EQ(run.error("[:find ?b :in ?a :where [(+ ?a 1) ?b]]"), "type error: bad call argument 1");
  // The only argument is a variable, so no constant has to be resolved against a source and 41
  // gives 42.
  auto ok = run.query("[:find ?b :in ?a :where [(inc ?a) ?b]]");
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(show(*ok), "[42]");
}

// Calls eval_fn_rows directly because ExecRun starts from one unbound row and so cannot present an
// empty input.
TEST(FnClausesNoRows, ChecksThatRunWithoutRows) {
  const auto db = family_db();
  ExecCtx ctx({{"$", &db}}, {});
  // With no row to evaluate, these errors can only come from checks on the clause itself. The
  // unbound ?e is not reported, as that takes a row.
  for (const auto& [text, error] : std::vector<std::pair<const char*, const char*>>{
           {"[(ground [1 2]) ?x]", "type error: cannot ground [1 2]"},
           {"[(get-else $ ?e :no/such 1) ?x]", "unknown ident :no/such"},
           {"[(get-else $ ?e :person/age) ?x]",
            "arity error: get-else takes a source, entity, attribute, and default"}}) {
    auto c = ast::parse_clause(edn(text));
    ASSERT_TRUE(c.ok());
    auto r = exec::eval_fn_rows(ctx, *c->get_if<Clause::Fn>(), RowSet{});
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), error);
  }
  // Other functions are not called at all.
  auto c = ast::parse_clause(edn("[(frob nil) ?x]"));
  // A nil argument is an error once a row reaches the call, as in NilArgument above; with no rows
  // the clause succeeds.
  EXPECT_TRUE(exec::eval_fn_rows(ctx, *c->get_if<Clause::Fn>(), RowSet{}).ok());
}

}  // namespace
}  // namespace tolvek_query::test
