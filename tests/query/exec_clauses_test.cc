// The clause loop over the family database: joins, predicates, functions,
// not / or in all their forms, rules, and the errors of clause kinds that
// the loop evaluates itself. Answers are worked out by hand from the
// fixture (family_fixture.h).
#include <gtest/gtest.h>

#include "query/exec/exec.h"
#include "query/exec_harness.h"
#include "query/family_fixture.h"

namespace tolvek_query::test {
namespace {

using namespace family;

// Two definitions under one head are alternatives. In anc and reach the first is the direct step
// and the second recurses, which makes them transitive closures: Dave's parent is 1001 and that
// one's parent is 1000, so anc yields both for Dave. The brackets around ?a in older mark an
// argument that must be bound at the call. The nodes 1300 and 1301 reach each other, so evaluating
// reach has to stop once it finds nothing new.
const char* const kFamilyRules = R"([
  [(anc ?a ?d) [?d :person/parent ?a]]
  [(anc ?a ?d) [?m :person/parent ?a] (anc ?m ?d)]
  [(reach ?a ?b) [?a :node/child ?b]]
  [(reach ?a ?b) [?a :node/child ?m] (reach ?m ?b)]
  [(named ?e ?n) [?e :person/name ?n]]
  [(older [?a] ?b) [?a :person/age ?x] [?b :person/age ?y] [(> ?x ?y)]]
])";

// The name becomes the last part of the gtest name, so it must be unique in its table and use only
// letters, digits and underscores.
struct Case {
  const char* name;
  const char* query;
  const char* expected;  // show() of the find tuples
};

// Carries no state of its own; each case builds its database and run afresh in the test body.
class FamilyQueries : public ::testing::TestWithParam<Case> {};

// The rules are supplied to every case, also to queries that do not take % as an input. The answer
// is compared as one string, so a new case must list its tuples in the order they are shown in.
TEST_P(FamilyQueries, AnswersAsWorkedOutByHand) {
  const auto db = family_db();
  ExecRun run(db);
  run.rules(kFamilyRules);
  auto res = run.query(GetParam().query);
  ASSERT_TRUE(res.ok()) << res.error().display();
  EXPECT_EQ(show(*res), GetParam().expected);
}

// Some answers hinge on one detail. OrUnionOnce: 1000 matches two branches, by nickname and by age
// 70, yet appears once. NotJoinSeesOnlyJoinVars: if the row's age leaked in, no child would share
// its parent's age and 1000 and 1001 would be answers too. ReachAllPairsOfLoop: the bound on ?a
// keeps the cycle at 1300 out, leaving only pairs of the tree. MissingOnNonEntityKeeps: ?n is a
// string, which has no attributes, so missing? holds for it. KeywordValueNeverMatchesRef: a
// keyword in value position is not resolved to an entity, while the long 1001 does match a ref.
const Case kCases[] = {
    {"ByName", R"([:find ?e :where [?e :person/name "Bob"]])", "[1001]"},
    {"JoinWithRange", R"([:find ?n :where [?e :person/name ?n] [?e :person/age ?a] [(> ?a 40)]])",
     R"(["Alice"] ["Bob"] ["Carol"])"},
    {"ChildrenOfBob",
     R"([:find ?cn :where [?p :person/name "Bob"] [?c :person/parent ?p] [?c :person/name ?cn]])",
     R"(["Dave"] ["Eve"])"},
    {"SiblingsNotEqual", "[:find ?a ?b :where [?a :person/parent ?p] [?b :person/parent ?p] [(!= ?a ?b)]]",
     "[1001 1002] [1002 1001] [1003 1004] [1004 1003]"},
    {"NotJoinChildless", "[:find ?e :where [?e :person/name] (not-join [?e] [?c :person/parent ?e])]",
     "[1002] [1003] [1004]"},
    // Inside a not-join or an or-join only the join variables come from the
    // row: ?a there is a fresh variable, not the row's age.
    {"NotJoinSeesOnlyJoinVars",
     "[:find ?e :where [?e :person/age ?a] (not-join [?e] [?c :person/parent ?e] [?c :person/age ?a])]",
     "[1002] [1003] [1004]"},
    {"OrJoinSeesOnlyJoinVars",
     "[:find ?e ?a :where [?e :person/age ?a] [(< ?a 44)] (or-join [?e] [?e :person/parent ?a])]",
     "[1002 43] [1003 20] [1004 18]"},
    {"NotWithoutParent", "[:find ?e :where [?e :person/age ?a] (not [?e :person/parent])]", "[1000]"},
    {"OrUnionOnce",
     R"([:find ?e :where (or [?e :person/nickname "Al"] [?e :person/name "Eve"] [?e :person/age 70])])",
     "[1000] [1004]"},
    {"OrJoinDropsBranchVars",
     "[:find ?e :where [?e :person/name] (or-join [?e] [?e :person/friend ?f] [?c :person/parent ?e])]",
     "[1000] [1001] [1002] [1003]"},
    {"OrAndBranch",
     R"([:find ?e :where (or-join [?e] [?e :person/name "Eve"] (and [?e :person/age ?a] [(> ?a 60)]))])",
     "[1000] [1004]"},
    {"AncestorRule", R"([:find ?d :in $ % :where [?a :person/name "Alice"] (anc ?a ?d)])",
     "[1001] [1002] [1003] [1004]"},
    {"AncestorsOfDave", R"([:find ?a :in $ % :where [?d :person/name "Dave"] (anc ?a ?d)])", "[1000] [1001]"},
    {"ReachInCycle", "[:find ?b :in $ % :where (reach 1300 ?b)]", "[1300] [1301]"},
    {"ReachInTree", "[:find ?b :in $ % :where (reach 1200 ?b)]", "[1201] [1202] [1203]"},
    {"ReachAllPairsOfLoop", "[:find ?a ?b :in $ % :where [?a :node/label] (reach ?a ?b) [(< ?a 1300)]]",
     "[1200 1201] [1200 1202] [1200 1203] [1201 1203]"},
    {"RuleWithRequiredArg",
     R"([:find ?n :in $ % :where [?a :person/name "Carol"] (older ?a ?b) (named ?b ?n)])",
     R"(["Dave"] ["Eve"])"},
    {"Missing", "[:find ?e :where [?e :person/age] [(missing? $ ?e :person/parent)]]", "[1000]"},
    {"MissingOnNonEntityKeeps",
     R"([:find ?n :where [?e :person/name ?n] [(missing? $ ?n :person/parent)] [(= ?n "Bob")]])",
     R"(["Bob"])"},
    {"GetElse", R"([:find ?e ?n :where [?e :person/age] [(get-else $ ?e :person/nickname "none") ?n]])",
     R"([1000 "Al"] [1001 "none"] [1002 "none"] [1003 "none"] [1004 "none"])"},
    {"Function", R"([:find ?n :where [?e :person/name "Dave"] [?e :person/age ?a] [(+ ?a 1) ?n]])", "[21]"},
    {"Ground", "[:find ?x :where [(ground [1 2 3]) [?x ...]]]", "[1] [2] [3]"},
    {"BoundAttributeVariable", "[:find ?v :where [?a :db/ident :person/age] [1003 ?a ?v]]", "[20]"},
    {"SameVariableTwice", "[:find ?x :where [?x :person/friend ?x]]", "[1003]"},
    {"LookupRefEntity", R"([:find ?a :where [[:person/name "Eve"] :person/age ?a]])", "[18]"},
    {"LongConstantMatchesRef", "[:find ?c :where [?c :person/parent 1001]]", "[1003] [1004]"},
    {"LongConstantCoercedToInstant", "[:find ?e :where [?e :person/born -1000000000000]]", "[1000]"},
    {"UnknownEntityIdentMatchesNothing", "[:find ?a :where [:no/such :person/age ?a]]", ""},
    {"KeywordValueNeverMatchesRef", "[:find ?c :where [?c :person/parent :person/name]]", ""},
    {"SealedWithoutHydrator", "[:find ?e :where [?e :person/secret _]]", "[1000]"},
};
// Names each instance after its case instead of its index, so a failure or a test filter stays
// readable when cases are added or moved.
INSTANTIATE_TEST_SUITE_P(Family, FamilyQueries, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The error field holds the whole display text, prefix included, so a case also tells apart kinds
// that share a message.
struct ErrorCase {
  const char* name;
  const char* query;
  const char* error;
};

class ClauseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ClauseErrors, FullText) {
  const auto db = family_db();
  ExecRun run(db);
  run.rules(kFamilyRules);
  // The comparison needs the query to fail with exactly this text; a query that succeeds does not
  // pass.
  EXPECT_EQ(run.error(GetParam().query), GetParam().error);
}

// Where a case needs a row to work on, an age pattern comes first and binds ?e or ?b.
// RuleRequiredUnbound calls older with only its second argument bound, which the brackets in the
// rule head forbid. PredicateNotBoolean uses a known function, so the complaint is about its
// result, whereas UnknownFunction fails on the name itself.
const ErrorCase kErrors[] = {
    {"UnknownSource", "[:find ?e :where [$nope ?e :person/name]]", "unknown database source $nope"},
    {"UnknownAttributeIdent", "[:find ?e :where [?e :no/such]]", "unknown ident :no/such"},
    {"PredicateNotBoolean", "[:find ?e :where [?e :person/age ?a] [(+ ?a 1)]]",
     "type error: + is not a predicate"},
    {"PredicateUnbound", "[:find ?x :where [(> ?x 1)]]", "unbound variable ?x"},
    {"MissingArity", "[:find ?e :where [?e :person/age] [(missing? $ ?e)]]",
     "arity error: missing? takes a source, entity, and attribute"},
    {"MissingAttributeVariable", "[:find ?e :where [?e :person/age ?a] [(missing? $ ?e ?a)]]",
     "type error: attribute argument must be a constant"},
    {"MissingBadAttribute", R"([:find ?e :where [?e :person/age] [(missing? $ ?e "x")]])",
     R"(type error: bad attribute argument "x")"},
    {"MissingUnknownAttribute", "[:find ?e :where [?e :person/age] [(missing? $ ?e :no/attr)]]",
     "unknown ident :no/attr"},
    {"MissingBlankEntity", "[:find ?e :where [?e :person/age] [(missing? $ _ :person/age)]]",
     "query parse error: entity argument cannot be _"},
    {"MissingUnknownNamedSource", "[:find ?e :where [?e :person/age] [(missing? $x ?e :person/age)]]",
     "unknown database source $x"},
    {"UnknownRule", "[:find ?e :in $ % :where [?e :person/age] (nope ?e)]", "unsupported: unknown rule nope"},
    {"RuleArity", "[:find ?e :in $ % :where [?e :person/age] (named ?e)]",
     "arity error: rule named expects 2 arguments"},
    {"RuleRequiredUnbound", "[:find ?b :in $ % :where [?b :person/age] (older ?a ?b)]",
     "unbound variable rule older requires its first 1 arguments bound"},
    {"BadRuleArgument", "[:find ?b :in $ % :where [?b :person/age] (named ?b nil)]",
     "type error: bad rule argument nil"},
    {"UnknownFunction", "[:find ?e :where [?e :person/age ?a] [(frob ?a)]]",
     "unsupported: unknown function or predicate frob"},
};
INSTANTIATE_TEST_SUITE_P(Family, ClauseErrors, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls the loop directly, since the subject is how rows pass through when there is no clause to
// evaluate.
TEST(ClauseLoop, EmptyClauseListReturnsRowsUnchanged) {
  const auto db = family_db();
  ExecCtx ctx({{"$", &db}}, {});
  // One column per row. Each add_unbound appends a row whose cell is then set by row and column; 2
  // goes in before 1 so that any sorting would change the output.
  RowSet rows(1);
  rows.add_unbound();
  rows.set(0, 0, Value::Long(2));
  rows.add_unbound();
  rows.set(1, 0, Value::Long(1));
  InProgress ip;
  auto out = exec::eval_rows(ctx, {}, rows, ip);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(show_rows(*out), "{?#0 Long(2)} {?#0 Long(1)}");  // not even sorted
}

// The two halves use the same unknown source: as a later clause it is skipped once no rows are
// left, as the first clause it is evaluated even then.
TEST(ClauseLoop, FirstClauseRunsWithoutRowsLaterOnesDoNot) {
  const auto db = family_db();
  {
    // The pattern on the unknown source is planned last and never reached.
    ExecRun run(db);
    // Nobody matches the name, so the row set is empty after the first clause. Evaluating the
    // second would turn this empty answer into an unknown source error.
    auto res = run.query(R"([:find ?e :where [?e :person/name "Nobody"] [$nope ?e :person/age]])");
    ASSERT_TRUE(res.ok()) << res.error().display();
    EXPECT_TRUE(res->empty());
  }
  {
    // With no incoming row, the first clause still reports its source.
    ExecCtx ctx({{"$", &db}}, {});
    auto q = ast::parse_query(edn("[:find ?e :where [$nope ?e :person/age]]"));
    ASSERT_TRUE(q.ok());
    InProgress ip;
    // RowSet{} holds no row at all, unlike a set with one row of unbound cells.
    auto out = exec::eval_rows(ctx, q->where, RowSet{}, ip);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), "unknown database source $nope");
  }
}

TEST(ClauseLoop, RowsComeOutSortedAndDistinct) {
  const auto db = family_db();
  ExecRun run(db);
  // These are rows, not find tuples: ?c is still in them, so the four children give four rows
  // although only two different parents exist.
  auto rows = run.rows("[:find ?p :where [?c :person/parent ?p] [(ground 1) ?one]]");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 4u);
  // Strictly less than the row before proves both claims at once, since equal neighbours would
  // fail as well.
  for (size_t i = 1; i < rows->size(); ++i) EXPECT_TRUE(compare_rows((*rows)[i - 1], (*rows)[i]) < 0) << i;
}

// The run has no database. The constant 1 is what gets rejected; the same predicate on the same
// input passes in the next test, where a database is present.
TEST(ClauseLoop, ConstantCallArgumentNeedsASource) {
  ExecRun run;
  run.with_input(Value::Long(5));
  EXPECT_EQ(run.error("[:find ?x :in ?x :where [(> ?x 1)]]"), "type error: bad call argument 1");
}

TEST(ClauseLoop, PredicateOnlyQueryNeedsNoFuel) {
  const auto db = family_db();
  ExecRun run(db);
  // With no fuel at all, a single charged step would end in a fuel error. The row comes from the
  // input, and 5 passes both bounds, so the answer is the input itself.
  run.fuel(0).with_input(Value::Long(5));
  auto res = run.query("[:find ?x :in ?x :where [(> ?x 1)] [(< ?x 9)]]");
  ASSERT_TRUE(res.ok()) << res.error().display();
  EXPECT_EQ(show(*res), "[5]");
}

// An external hook that answers every name with Scalar(Long(7)), or none for
// names starting with "none".
class SevenHook : public ExternalFunctionHook {
 public:
  // The outer optional says whether the hook knows the name, the inner result whether the call
  // worked. Returning nullopt leads to the unknown function error, while an error result, as for
  // boom, reaches the caller with its own text.
  std::optional<QResult<CallResult>> call(std::string_view name, std::span<const Value>) const override {
    if (name.starts_with("none")) return std::nullopt;
    if (name == "boom") return QResult<CallResult>(tolvek_core::Err{QueryError::Type("boom")});
    return QResult<CallResult>(CallResult::Scalar(Value::Long(7)));
  }
};

// The hook would answer + with 7 if asked, so 21 for Dave's age of 20 shows that the built-in
// wins; only mine gets the 7.
TEST(ExternalHook, AnswersOnlyNamesThatAreNotBuiltIn) {
  const auto db = family_db();
  ExecRun run(db);
  run.functions(std::make_shared<SevenHook>());
  auto res = run.query(
      R"([:find ?x ?y :where [?e :person/name "Dave"] [?e :person/age ?a] [(+ ?a 1) ?x] [(mine ?a) ?y]])");
  ASSERT_TRUE(res.ok()) << res.error().display();
  EXPECT_EQ(show(*res), "[21 7]");
  EXPECT_EQ(run.error("[:find ?y :where [?e :person/age ?a] [(none-such ?a) ?y]]"),
            "unsupported: unknown function or predicate none-such");
  EXPECT_EQ(run.error("[:find ?y :where [?e :person/age ?a] [(boom ?a) ?y]]"), "type error: boom");
  // In predicate position, without an output variable, the hook's 7 is rejected because it is not
  // a boolean, as with the built-in + in the error table.
  EXPECT_EQ(run.error("[:find ?e :where [?e :person/age ?a] [(mine ?a)]]"),
            "type error: mine is not a predicate");
}

}  // namespace
}  // namespace tolvek_query::test
