// Rule sets: the value bound to the % input, a list of rule definitions
// [(name [required...] params...) body-clause...].
#include <string>

#include "query/parse/ast_slots.h"
#include "query/parse/parse.h"

namespace tolvek_query::ast {
namespace {

// [(anc [?a] ?b) [?a :parent ?b]] gives the name anc, required ?a, params ?b and one body clause.
QResult<RuleDef> parse_rule_def(const Edn& def) {
  if (!is_seq(def)) return parse_error("rule definition must be a vector");
  std::span<const Edn> items = def.items();
  if (items.empty()) return parse_error("rule definition requires a head");
  if (!items[0].is(Edn::Kind::List)) return parse_error("rule head must be a list");
  std::span<const Edn> head = items[0].items();
  if (head.empty()) return parse_error("rule head requires a name");
  if (!head[0].is(Edn::Kind::Symbol)) return parse_error("rule name must be a symbol");

  RuleDef rule;
  rule.name = std::string(head[0].text());
  std::span<const Edn> params = head.subspan(1);
  // Only a vector right after the name is the required list. One placed later reaches expect_vars
  // as a parameter and fails.
  if (!params.empty() && params[0].is(Edn::Kind::Vector)) {
    TOLVEK_TRY(rule.required, expect_vars(params[0].items()));
    params = params.subspan(1);
  }
  TOLVEK_TRY(rule.params, expect_vars(params));

  std::span<const Edn> body = items.subspan(1);
  rule.body.reserve(body.size());
  for (const Edn& item : body) {
    TOLVEK_TRY(Clause c, parse_clause(item));
    rule.body.push_back(std::move(c));
  }
  // Runs once head and body are filled. Each rule is numbered by itself, so one name can have
  // different slots in two rules.
  assign_slots(rule);
  return rule;
}

}  // namespace

QResult<std::vector<RuleDef>> parse_rules(const Edn& rules) {
  if (!is_seq(rules)) return parse_error("rule set must be a vector");
  std::vector<RuleDef> defs;
  defs.reserve(rules.items().size());
  // One bad definition fails the whole set. Definitions that share a name stay separate entries.
  for (const Edn& def : rules.items()) {
    TOLVEK_TRY(RuleDef rule, parse_rule_def(def));
    defs.push_back(std::move(rule));
  }
  return defs;
}

}  // namespace tolvek_query::ast
