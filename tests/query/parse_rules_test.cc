/*
 * Checks ast::parse_rules with the same table scheme as the query tests: rule text goes in, and
 * either the rendered definitions or the error's display text is compared. One table holds
 * accepted rule sets, the other rejected ones, and a few direct field checks cover what the
 * rendering alone does not settle.
 */
#include <gtest/gtest.h>

#include <string>

#include "query/ast_test_text.h"
#include "query/parse/parse.h"

namespace tolvek_query {
namespace {

using test::edn;
using test::render;

// Joins the definitions in their parsed order, so a comparison also covers their sequence; an
// empty rule set renders as an empty string.
std::string render_rules(const std::vector<RuleDef>& rules) {
  return test::join(
      rules, [](const RuleDef& r) { return render(r); }, " | ");
}

// Lists and vectors are interchangeable for the set and for each definition, but the head must be
// a list. Two definitions of one name stay separate. An empty required vector renders like none at
// all: (s [] ?b) prints as (s ?b).
TEST(ParseRulesTest, Definitions) {
  const struct {
    const char* rules;
    const char* expected;
  } cases[] = {
      {"[[(r [?a] ?b) [?a :p ?b]]]", "(r [?a] ?b) [$ ?a :p ?b _ _]"},
      {"[[(r ?a ?b)]]", "(r ?a ?b)"},
      {"[]", ""},
      {"()", ""},
      {"([(r)])", "(r)"},
      {"[((r [?a ?b]))]", "(r [?a ?b])"},
      // Only a vector right after the name holds the required variables.
      {"[[(r ?a) (not [?a :x])] [(r ?a) [?a :y]] [(s [] ?b) (r ?b)]]",
       "(r ?a) (not $ [$ ?a :x _ _ _]) | (r ?a) [$ ?a :y _ _ _] | (s ?b) (r ?b)"},
      // Heads and bodies are not checked against each other, nor or-rules.
      {"[[(r ?a) [?z :p ?q] (or [?x] [?y])]]",
       "(r ?a) [$ ?z :p ?q _ _] (or $ (and [$ ?x _ _ _ _]) (and [$ ?y _ _ _ _]))"},
  };
  for (const auto& c : cases) {
    auto r = ast::parse_rules(edn(c.rules));
    ASSERT_TRUE(r.ok()) << c.rules << " -> " << r.error().display();
    EXPECT_EQ(render_rules(*r), c.expected) << c.rules;
  }
  // Looks at the fields themselves: [?a] goes to `required` and ?b to `params`, one variable each,
  // and a rule without clauses has an empty body.
  auto r = ast::parse_rules(edn("[[(r [?a] ?b)]]"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].name, "r");
  EXPECT_EQ((*r)[0].required.size(), 1u);
  EXPECT_EQ((*r)[0].params.size(), 1u);
  EXPECT_TRUE((*r)[0].body.empty());
}

// Position decides the meaning of a vector in the head: in (r ?a [?b]) it no longer follows the
// name, so it is taken as a parameter and refused.
TEST(ParseRulesTest, Errors) {
  const struct {
    const char* rules;
    const char* error;
  } cases[] = {
      {"{}", "query parse error: rule set must be a vector"},
      {"nil", "query parse error: rule set must be a vector"},
      {"#{[(r)]}", "query parse error: rule set must be a vector"},
      {"[1]", "query parse error: rule definition must be a vector"},
      {"[[(r)] {}]", "query parse error: rule definition must be a vector"},
      {"[[]]", "query parse error: rule definition requires a head"},
      {"[()]", "query parse error: rule definition requires a head"},
      {"[[[r ?a]]]", "query parse error: rule head must be a list"},
      {"[[r ?a]]", "query parse error: rule head must be a list"},
      {"[[()]]", "query parse error: rule head requires a name"},
      {"[[(\"r\" ?a)]]", "query parse error: rule name must be a symbol"},
      {"[[([?a] ?b)]]", "query parse error: rule name must be a symbol"},
      {"[[(r a)]]", "query parse error: expected variable, got a"},
      {"[[(r [a] ?b)]]", "query parse error: expected variable, got a"},
      {"[[(r ?a [?b])]]", "query parse error: expected variable, got [?b]"},
      {"[[(r ?a) 1]]", "query parse error: bad clause 1"},
      {"[[(r ?a) (and [?a])]]", "query parse error: (and \xE2\x80\xA6) is only valid inside or"},
      // The first failing definition wins.
      {"[[(r ?a)] [(s x)] 1]", "query parse error: expected variable, got x"},
  };
  for (const auto& c : cases) {
    auto r = ast::parse_rules(edn(c.rules));
    ASSERT_FALSE(r.ok()) << c.rules;
    EXPECT_EQ(r.error().display(), c.error) << c.rules;
  }
}

}  // namespace
}  // namespace tolvek_query
