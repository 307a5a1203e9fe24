/*
 * Checks the trees that the query parser builds: debug text of input specs, the kind and elements
 * of find forms, variable slots, and equality of copies. Query texts pass through edn() and then
 * parse_query or parse_rules, and the tests read the fields of the result. The slot tests use
 * for_each_var, which walks a clause list recursively and hands variable occurrences to a
 * callback. The rule they hold is that a slot indexes the sorted, duplicate-free name table of its
 * own query or rule definition.
 */
#include "query/parse/ast.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "query/ast_test_text.h"
#include "query/parse/parse.h"

namespace tolvek_query {
namespace {

using ast::Variable;
using test::edn;

TEST(InSpecTest, DebugForms) {
  const struct {
    InSpec spec;
    const char* debug;
  } cases[] = {
      {InSpec::Db("$"), R"(Db("$"))"},
      {InSpec::Db("$hist"), R"(Db("$hist"))"},
      {InSpec::Rules(), "Rules"},
      {InSpec::Scalar({"?x"}), R"(Scalar("?x"))"},
      {InSpec::Tuple({{"?a"}, {"?b"}}), R"(Tuple(["?a", "?b"]))"},
      {InSpec::Tuple({}), "Tuple([])"},
      {InSpec::Coll({"?x"}), R"(Coll("?x"))"},
      {InSpec::Rel({{"?a"}, {"?b"}}), R"(Rel(["?a", "?b"]))"},
      // Names are quoted and escaped like every debug text.
      {InSpec::Scalar({"?a\"b\\c\n"}), R"(Scalar("?a\"b\\c\n"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.spec.debug(), c.debug);
}

TEST(FindSpecTest, KindNumbersAndElements) {
  const struct {
    const char* query;
    FindSpec::Kind kind;
    // The numeric value matters as well as the name: render() for a FindSpec uses it as an index
    // into its array of kind names, so reordering the enum would mislabel rendered finds.
    int number;
    std::vector<std::string> elems;
  } cases[] = {
      {"[:find ?a ?b :in ?a ?b]", FindSpec::Kind::Rel, 0, {"?a", "?b"}},
      {"[:find [?a ...] :in ?a]", FindSpec::Kind::Coll, 1, {"?a"}},
      {"[:find [?a (max ?b)] :in ?a ?b]", FindSpec::Kind::Tuple, 2, {"?a", "?b"}},
      {"[:find (pull ?a [:x]) . :in ?a]", FindSpec::Kind::Scalar, 3, {"?a"}},
  };
  for (const auto& c : cases) {
    auto q = ast::parse_query(edn(c.query));
    ASSERT_TRUE(q.ok()) << c.query;
    EXPECT_EQ(q->find.kind(), c.kind);
    EXPECT_EQ(static_cast<int>(q->find.kind()), c.number);
    std::vector<std::string> names;
    for (const FindElem& e : q->find.elems()) names.push_back(e.var.name);
    EXPECT_EQ(names, c.elems) << c.query;
  }
}

// Every variable of a parsed tree carries the index of its name in the
// tree's sorted variable table.
void for_each_var(const std::vector<Clause>& clauses, const std::function<void(const Variable&)>& f) {
  for (const Clause& c : clauses) {
    auto terms = [&](const std::vector<Term>& ts) {
      for (const Term& t : ts) {
        if (t.is_var()) f(t.var);
      }
    };
    // Only the matching alternative gives a non-null pointer. A clause kind without a branch here
    // is passed over silently, so its variables would go unchecked.
    if (auto* p = c.get_if<Clause::Pattern>()) {
      for (const Term& t : p->terms) {
        if (t.is_var()) f(t.var);
      }
    } else if (auto* p = c.get_if<Clause::Pred>()) {
      terms(p->args);
    } else if (auto* fn = c.get_if<Clause::Fn>()) {
      terms(fn->args);
      for (const BindTarget& t : fn->binding.targets) {
        // A blank target such as "_" carries no variable.
        if (t.var) f(*t.var);
      }
    } else if (auto* r = c.get_if<Clause::Rule>()) {
      terms(r->args);
    } else if (auto* n = c.get_if<Clause::Not>()) {
      // Join variables are reported besides those of the body, so a name found in both places
      // reaches the callback twice.
      if (n->join_vars) {
        for (const Variable& v : *n->join_vars) f(v);
      }
      for_each_var(n->clauses, f);
    } else if (auto* o = c.get_if<Clause::Or>()) {
      if (o->join_vars) {
        for (const Variable& v : *o->join_vars) f(v);
      }
      for (const auto& b : o->branches) for_each_var(b, f);
    }
  }
}

TEST(VariableSlotsTest, SlotsIndexTheSortedNameTable) {
  auto q = ast::parse_query(
      edn("[:find ?b (count ?a) :with ?c :in $ [?z ...] :where [?a :x ?b] (not-join [?c] [?c ?a]) "
          "(or-join [?a] [?a :y ?q] [(f ?a) [?r _]]) (rule ?a ?z)]"));
  ASSERT_TRUE(q.ok()) << q.error().display();
  EXPECT_EQ(q->vars, (std::vector<std::string>{"?a", "?b", "?c", "?q", "?r", "?z"}));
  // Counts visits so that a walk that skips something fails. Find gives 2, :with 1, :in 1 (?z),
  // the pattern 2, not-join 1+2, or-join 1+2+2 and the rule call 2, which makes 16.
  int seen = 0;
  auto check = [&](const Variable& v) {
    // A fatal assertion in a lambda leaves only the lambda, here before the index below could run
    // past the table.
    ASSERT_LT(v.slot, q->vars.size());
    EXPECT_EQ(q->vars[v.slot], v.name);
    ++seen;
  };
  for (const FindElem& e : q->find.elems()) check(e.var);
  for (const Variable& v : q->with) check(v);
  for (const InSpec& in : q->in) {
    for (const Variable& v : in.vars) check(v);
  }
  for_each_var(q->where, check);
  EXPECT_EQ(seen, 16);

  auto rules = ast::parse_rules(edn("[[(r [?b] ?a) [?a :p ?c] (not [?b ?d])] [(r ?x) [?x]]]"));
  ASSERT_TRUE(rules.ok());
  const RuleDef& first = (*rules)[0];
  EXPECT_EQ(first.vars, (std::vector<std::string>{"?a", "?b", "?c", "?d"}));
  // ?b is written first in the rule head but sorts second, so its slot is 1, and ?a gets slot 0.
  EXPECT_EQ(first.required[0].slot, 1u);
  EXPECT_EQ(first.params[0].slot, 0u);
  for_each_var(first.body, [&](const Variable& v) { EXPECT_EQ(first.vars[v.slot], v.name); });
  // Each definition is its own scope.
  EXPECT_EQ((*rules)[1].vars, (std::vector<std::string>{"?x"}));
  EXPECT_EQ((*rules)[1].params[0].slot, 0u);
}

TEST(VariableSlotsTest, SlotOrderIsByteOrderOfNames) {
  auto q = ast::parse_query(edn("[:find ?b ?B ?a ?aa ? :in ?b ?B ?a ?aa ?]"));
  ASSERT_TRUE(q.ok());
  // A prefix sorts before longer names, so "?" comes first and "?a" precedes "?aa"; upper case B
  // (0x42) precedes lower case a (0x61).
  EXPECT_EQ(q->vars, (std::vector<std::string>{"?", "?B", "?a", "?aa", "?b"}));
}

TEST(QueryTreeTest, CopiesCompareEqual) {
  // The nested or, and and not make the copy go through several levels of clause vectors. The
  // second query differs in one string constant, which must be enough to make the trees unequal.
  auto q = ast::parse_query(edn("[:find ?x :where [?x :a \"v\"] (or [?x :b] (and [?x :c] (not [?x :d])))]"));
  ASSERT_TRUE(q.ok());
  Query copy = *q;
  EXPECT_EQ(copy, *q);
  auto other =
      ast::parse_query(edn("[:find ?x :where [?x :a \"w\"] (or [?x :b] (and [?x :c] (not [?x :d])))]"));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(copy, *other);
}

}  // namespace
}  // namespace tolvek_query
