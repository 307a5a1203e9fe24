/*
 * Checks how EDN clauses and terms turn into syntax trees, and which message a malformed clause
 * gives. Most tests walk a table: edn reads the clause text, ast::parse_clause parses it, and the
 * result is rendered back to text with its defaults written out, or its error is displayed. Where
 * the rendering could hide a difference in the tree, fields are checked directly. The last tests
 * nest deeply: clause depth has a limit, and constants are not held to it.
 */
#include <gtest/gtest.h>

#include <string>

#include "query/ast_test_text.h"
#include "query/parse/parse.h"

namespace tolvek_query {
namespace {

using test::edn;
using test::render;

struct ClauseCase {
  const char* clause;
  const char* expected;  // rendered clause, or the error's display text
};

// The rendering prints the source and all five positions, so [?e] comes back as [$ ?e _ _ _ _]. A
// first symbol that starts with $ is taken as the source and fills no position; in [$a $b] the
// second one therefore lands in the first position.
TEST(ParseClauseTest, DataPatterns) {
  const ClauseCase cases[] = {
      {"[?e]", "[$ ?e _ _ _ _]"},
      {"[?e :a ?v ?tx true]", "[$ ?e :a ?v ?tx true]"},
      {"[$hist ?e :a ?v]", "[$hist ?e :a ?v _ _]"},
      {"[$ _ :a \"x\"]", "[$ _ :a \"x\" _ _]"},
      {"[$a $b]", "[$a $b _ _ _ _]"},  // only the first $ symbol is a source
      {"[?e x ? 1.5 nil]", "[$ ?e x ? 1.5 nil]"},
      {"[[1] #inst 5 {:a 1}]", "[$ [1] #inst 5 {:a 1} _ _]"},
  };
  for (const auto& c : cases) {
    auto r = ast::parse_clause(edn(c.clause));
    ASSERT_TRUE(r.ok()) << c.clause << " -> " << r.error().display();
    EXPECT_EQ(render(*r), c.expected) << c.clause;
  }
}

// A vector headed by a list is a call: alone it is a predicate, and with one more element it is a
// function whose result that element binds. The element's shape picks the binding: ?y is a single
// variable, [?a ?b] a tuple, [?y ...] a collection and [[?a _]] a relation.
TEST(ParseClauseTest, CallsAndBindingForms) {
  const ClauseCase cases[] = {
      {"[(> ?x 1)]", "[(> ?x 1)]"},
      {"[(f)]", "[(f)]"},
      {"[(ground 1) ?x]", "[(ground 1) ?x]"},
      {"[(f ?x _ $db) [?a ?b]]", "[(f ?x _ $db) [?a ?b]]"},
      {"[(f ?x) [_ ?y]]", "[(f ?x) [_ ?y]]"},
      {"[(f ?x) [?y ...]]", "[(f ?x) [?y ...]]"},
      {"[(f ?x) [_ ...]]", "[(f ?x) [_ ...]]"},
      {"[(f ?x) [[?a _]]]", "[(f ?x) [[?a _]]]"},
      {"[(f ?x) []]", "[(f ?x) []]"},
      {"[(f ?x) [[]]]", "[(f ?x) [[]]]"},
      {"[(f ?x) [?a]]", "[(f ?x) [?a]]"},
      {"[(f ?x) ?]", "[(f ?x) ?]"},
  };
  for (const auto& c : cases) {
    auto r = ast::parse_clause(edn(c.clause));
    ASSERT_TRUE(r.ok()) << c.clause << " -> " << r.error().display();
    EXPECT_EQ(render(*r), c.expected) << c.clause;
  }
  // Kinds behind the rendering.
  auto fn = ast::parse_clause(edn("[(f ?x) [[?a _]]]"));
  ASSERT_TRUE(fn.ok());
  // This refers into fn, so fn must stay alive for the checks below. The blank keeps its place
  // among the targets, so ?a stays matched to the first column.
  const auto& binding = fn->get_if<Clause::Fn>()->binding;
  EXPECT_EQ(binding.kind, Binding::Kind::Rel);
  EXPECT_EQ(binding.targets, (std::vector<BindTarget>{BindTarget::Var({"?a"}), BindTarget::Blank()}));
  auto pred = ast::parse_clause(edn("[(f ?x _ 1)]"));
  ASSERT_TRUE(pred.ok());
  EXPECT_EQ(pred->get_if<Clause::Pred>()->args,
            (std::vector<Term>{Term::Var("?x"), Term::Blank(), Term::Const(Edn::Long(1))}));
}

// Each branch of or is a list of clauses, so a lone clause renders as an (and ...) of one. The
// source of not and or belongs to the list itself: in ($db not [?x :a]) the inner pattern still
// shows its own $.
TEST(ParseClauseTest, ListClauses) {
  const ClauseCase cases[] = {
      {"(myrule ?x 1 _)", "(myrule ?x 1 _)"},
      {"($db myrule ?x)", "(myrule ?x)"},  // a source before a rule name is dropped
      {"(r)", "(r)"},
      {"(not [?x :a])", "(not $ [$ ?x :a _ _ _])"},
      {"($db not [?x :a])", "(not $db [$ ?x :a _ _ _])"},
      {"(not)", "(not $)"},
      {"(not-join [?x] [?x :b ?y] [(f ?y)])", "(not-join $ [?x] [$ ?x :b ?y _ _] [(f ?y)])"},
      {"(not-join (?x ?y))", "(not-join $ [?x ?y])"},
      {"($h not-join [] [?x])", "(not-join $h [] [$ ?x _ _ _ _])"},
      {"(or [?x :a] (and [?x :b] [?x :c]))",
       "(or $ (and [$ ?x :a _ _ _]) (and [$ ?x :b _ _ _] [$ ?x :c _ _ _]))"},
      {"(or)", "(or $)"},
      {"(or (and))", "(or $ (and))"},
      {"(or (r ?x) (not [?x]))", "(or $ (and (r ?x)) (and (not $ [$ ?x _ _ _ _])))"},
      {"($h or-join [?x] [?x :a ?y] [?x :b ?z])",
       "(or-join $h [?x] (and [$ ?x :a ?y _ _]) (and [$ ?x :b ?z _ _]))"},
      {"(or-join (?x))", "(or-join $ [?x])"},
      // (and ...) is a branch marker only as a list headed by and.
      {"(or [and ?x])", "(or $ (and [$ and ?x _ _ _]))"},
      {"(not (or (not (r))))", "(not $ (or $ (and (not $ (r)))))"},
  };
  for (const auto& c : cases) {
    auto r = ast::parse_clause(edn(c.clause));
    ASSERT_TRUE(r.ok()) << c.clause << " -> " << r.error().display();
    EXPECT_EQ(render(*r), c.expected) << c.clause;
  }
  auto o = ast::parse_clause(edn("(or [?x :a] (and [?x :b] [?x :c]))"));
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o->get_if<Clause::Or>()->branches.size(), 2u);
  EXPECT_EQ(o->get_if<Clause::Or>()->branches[1].size(), 2u);
  // join_vars tells the plain and the join forms apart: it has no value for plain or, while
  // not-join with an empty vector has a value that is empty. Checking only for an empty list of
  // variables would confuse the two.
  EXPECT_FALSE(o->get_if<Clause::Or>()->join_vars.has_value());
  auto nj = ast::parse_clause(edn("(not-join [] [?x])"));
  ASSERT_TRUE(nj.ok());
  EXPECT_TRUE(nj->get_if<Clause::Not>()->join_vars.has_value());
}

// Positions are counted after the source is taken off: [$] has none left and [$h 1 2 3 4 5 6] has
// six, so both fail. An and is accepted only as a direct branch of or, without a source before it,
// so (or (and (and))) fails on the inner one.
TEST(ParseClauseTest, Errors) {
  const ClauseCase cases[] = {
      {"1", "query parse error: bad clause 1"},
      {"?x", "query parse error: bad clause ?x"},
      {"{:a [?x]}", "query parse error: bad clause {:a [?x]}"},
      {"#{[?x]}", "query parse error: bad clause #{[?x]}"},
      {"\"a\\nb\"", "query parse error: bad clause \"a\\nb\""},
      {"[]", "query parse error: data pattern takes one to five positions"},
      {"[$]", "query parse error: data pattern takes one to five positions"},
      {"[?e :a ?v ?tx true 6]", "query parse error: data pattern takes one to five positions"},
      {"[$h 1 2 3 4 5 6]", "query parse error: data pattern takes one to five positions"},
      {"[()]", "query parse error: empty call clause"},
      {"[() ?x ?y]", "query parse error: empty call clause"},
      {"[(1 ?x)]", "query parse error: call must start with a symbol"},
      {"[(\"f\") ?x]", "query parse error: call must start with a symbol"},
      {"[(f ?x) ?y ?z]", "query parse error: function clause takes one binding form"},
      {"[(f ?x) _]", "query parse error: bad binding form _"},
      {"[(f ?x) 1]", "query parse error: bad binding form 1"},
      {"[(f ?x) y]", "query parse error: bad binding form y"},
      {"[(f ?x) (?y)]", "query parse error: bad binding form (?y)"},
      {"[(f ?x) [?y ?z ...]]", "query parse error: collection binding takes one target"},
      {"[(f ?x) [...]]", "query parse error: collection binding takes one target"},
      {"[(f ?x) [1 ?y]]", "query parse error: bad binding target 1"},
      {"[(f ?x) [... ...]]", "query parse error: bad binding target ..."},
      {"[(f ?x) [[?a b]]]", "query parse error: bad binding target b"},
      {"[(f ?x) [[?a] ?b]]", "query parse error: bad binding target [?a]"},
      {"()", "query parse error: empty list clause"},
      {"($db)", "query parse error: empty list clause"},
      {"(1 ?x)", "query parse error: list clause must start with a symbol"},
      {"($ [?x :a])", "query parse error: list clause must start with a symbol"},
      {"(and [?x :b])", "query parse error: (and \xE2\x80\xA6) is only valid inside or"},
      {"($ and)", "query parse error: (and \xE2\x80\xA6) is only valid inside or"},
      {"(not (and [?x :a]))", "query parse error: (and \xE2\x80\xA6) is only valid inside or"},
      {"(or ($ and [?x]))", "query parse error: (and \xE2\x80\xA6) is only valid inside or"},
      {"(or (and (and)))", "query parse error: (and \xE2\x80\xA6) is only valid inside or"},
      {"(or-join)", "query parse error: or-join requires a variable vector"},
      {"(or-join ?x [?x :a])", "query parse error: or-join requires a variable vector"},
      {"(or-join #{?x} [?x :a])", "query parse error: or-join requires a variable vector"},
      {"(not-join)", "query parse error: not-join requires a variable vector"},
      {"(not-join ?x [?x :a])", "query parse error: not-join requires a variable vector"},
      {"(not-join [x] [?x :a])", "query parse error: expected variable, got x"},
      {"(or-join [?x _])", "query parse error: expected variable, got _"},
      // Nested errors surface unchanged; the first failing element wins.
      {"(not [?x] 1 [])", "query parse error: bad clause 1"},
      {"(or [?x] [] 1)", "query parse error: data pattern takes one to five positions"},
  };
  for (const auto& c : cases) {
    auto r = ast::parse_clause(edn(c.clause));
    // The message reads *r only when the assertion fails, which is exactly when a parsed value
    // exists, because gtest evaluates streamed operands on failure alone.
    ASSERT_FALSE(r.ok()) << c.clause << " parsed as " << render(*r);
    EXPECT_EQ(r.error().kind(), QueryError::Kind::Parse);
    EXPECT_EQ(r.error().display(), c.expected) << c.clause;
  }
}

// Term::parse returns a Term directly, with no error to report: what is neither a blank nor a
// variable is kept as a constant. Only symbols can be either, so the string "?x" and the keyword
// :?x are constants. A lone ? is a variable, but __ is not a blank.
TEST(TermTest, ParseNeverFails) {
  const struct {
    const char* edn;
    Term expected;
  } cases[] = {
      {"_", Term::Blank()},
      {"?", Term::Var("?")},
      {"?x", Term::Var("?x")},
      {"x", Term::Const(Edn::Symbol("x"))},
      {"$", Term::Const(Edn::Symbol("$"))},
      {"...", Term::Const(Edn::Symbol("..."))},
      {"__", Term::Const(Edn::Symbol("__"))},
      {"\"?x\"", Term::Const(Edn::Str("?x"))},
      {":?x", Term::Const(Edn::keyword("?x"))},
      {"nil", Term::Const(Edn::Nil())},
      {"[?x]", Term::Const(edn("[?x]"))},
  };
  for (const auto& c : cases) EXPECT_EQ(Term::parse(edn(c.edn)), c.expected) << c.edn;
  EXPECT_EQ(Term::parse(Edn::Symbol("")), Term::Const(Edn::Symbol("")));
}

// Nesting of clauses is bounded so that parsing and every later walk of the
// tree use bounded stack, however deep the input.
std::string nested(const char* head, int depth, const char* leaf) {
  // For example, head not with depth 2 and leaf [?x] gives (not (not [?x])). One parenthesis is
  // closed per level, so a head that opens two lists, such as "or (and", leaves depth more for the
  // caller to append.
  std::string s;
  for (int i = 0; i < depth; ++i) s += std::string("(") + head + " ";
  s += leaf;
  s += std::string(depth, ')');
  return s;
}

TEST(ParseClauseTest, ClauseNestingIsBounded) {
  // The innermost pattern counts as a level too: max - 1 heads around [?x] make max levels and
  // pass, while max heads make one more and fail. An or and its and branch count as one level
  // together, since max - 1 such pairs still parse.
  const int max = ast::kMaxClauseDepth;
  const std::string too_deep = "query parse error: clauses nested more than " + std::to_string(max) + " deep";
  const struct {
    std::string clause;
    bool ok;
  } cases[] = {
      {nested("not", max - 1, "[?x]"), true},
      {nested("not", max, "[?x]"), false},
      {nested("or", max - 1, "[?x]"), true},
      {nested("or", max, "[?x]"), false},
      {nested("or (and", max - 1, "[?x]") + std::string(max - 1, ')'), true},
      {nested("or (and", max, "[?x]") + std::string(max, ')'), false},
      {nested("not-join [?x]", max, "[?x]"), false},
      {nested("or-join [?x]", max, "[?x]"), false},
  };
  for (const auto& c : cases) {
    auto r = ast::parse_clause(edn(c.clause));
    EXPECT_EQ(r.ok(), c.ok) << c.clause.substr(0, 40);
    if (!r.ok()) {
      EXPECT_EQ(r.error().display(), too_deep);
    }
  }
}

TEST(ParseClauseTest, VeryDeepInputFailsCleanly) {
  // Built without the text reader: 100,000 nested (not ...) clauses.
  Edn e = Edn::Vector({Edn::Symbol("?x")});
  // Each pass wraps the clause in one more not. The parser must return its error without recursing
  // through all 100,000 levels, which could exhaust the stack.
  for (int i = 0; i < 100000; ++i) e = Edn::List({Edn::Symbol("not"), e});
  auto q = ast::parse_query(Edn::Vector({Edn::keyword("find"), Edn::Symbol("?x"), Edn::keyword("where"), e}));
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().kind(), QueryError::Kind::Parse);

  // Deep constants are kept by reference, never walked.
  Edn deep = Edn::Long(1);
  // These vectors end up in the value position of a pattern, so they form one constant inside a
  // single unnested clause, and the clause limit does not apply.
  for (int i = 0; i < 100000; ++i) deep = Edn::Vector({deep});
  auto ok = ast::parse_query(Edn::Vector({Edn::keyword("find"), Edn::Symbol("?x"), Edn::keyword("where"),
                                          Edn::Vector({Edn::Symbol("?x"), Edn::keyword("a"), deep})}));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
}

}  // namespace
}  // namespace tolvek_query
