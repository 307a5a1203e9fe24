// Where clauses: data patterns, predicate and function calls with their
// binding forms, and the list clauses (not, not-join, or, or-join, rule
// calls).
#include <string>

#include "query/parse/parse.h"

namespace tolvek_query::ast {
namespace {

// Matches a bare $ as well as a named source such as $h.
bool is_source_symbol(const Edn& e) { return e.is(Edn::Kind::Symbol) && e.text().starts_with('$'); }

std::vector<Term> parse_terms(std::span<const Edn> items) {
  std::vector<Term> terms;
  terms.reserve(items.size());
  for (const Edn& item : items) terms.push_back(Term::parse(item));
  return terms;
}

// A target is one variable or the blank _, so binding forms cannot nest any deeper than the shapes
// parse_binding accepts.
QResult<BindTarget> parse_bind_target(const Edn& e) {
  if (is_var_symbol(e)) return BindTarget::Var(Variable{std::string(e.text())});
  if (is_symbol(e, "_")) return BindTarget::Blank();
  return parse_error("bad binding target " + e.display());
}

QResult<std::vector<BindTarget>> parse_bind_targets(std::span<const Edn> items) {
  std::vector<BindTarget> targets;
  targets.reserve(items.size());
  for (const Edn& item : items) {
    TOLVEK_TRY(BindTarget t, parse_bind_target(item));
    targets.push_back(std::move(t));
  }
  return targets;
}

// Here depth is the level of the items themselves. A caller that descends into a not or an or adds
// one before calling, and the limit is checked in parse_clause for each item.
QResult<std::vector<Clause>> parse_clauses(std::span<const Edn> items, int depth) {
  std::vector<Clause> clauses;
  clauses.reserve(items.size());
  for (const Edn& item : items) {
    TOLVEK_TRY(Clause c, parse_clause(item, depth));
    clauses.push_back(std::move(c));
  }
  return clauses;
}

// [(name args...)] or [(name args...) binding].
QResult<Clause> parse_call_clause(std::span<const Edn> vec) {
  // The caller has already seen that vec[0] exists and is a list, so it can be read without a
  // check.
  std::span<const Edn> call = vec[0].items();
  if (call.empty()) return parse_error("empty call clause");
  if (!call[0].is(Edn::Kind::Symbol)) return parse_error("call must start with a symbol");
  std::string name(call[0].text());
  std::vector<Term> args = parse_terms(call.subspan(1));
  // The element count decides the kind: [(< ?a 5)] has one element and is a predicate, while [(inc
  // ?a) ?b] has two and is a function whose result goes to ?b.
  if (vec.size() == 1) return Clause(Clause::Pred{std::move(name), std::move(args)});
  if (vec.size() > 2) return parse_error("function clause takes one binding form");
  TOLVEK_TRY(Binding binding, parse_binding(vec[1]));
  return Clause(Clause::Fn{std::move(name), std::move(args), std::move(binding)});
}

QResult<Clause> parse_pattern(std::span<const Edn> vec) {
  Clause::Pattern p;
  // The source is taken off before positions are counted, so [$h ?e :name ?n] has three positions
  // and terms[0] is ?e. A lone [$h] is left with none and fails below.
  if (!vec.empty() && is_source_symbol(vec[0])) {
    p.src = std::string(vec[0].text());
    vec = vec.subspan(1);
  }
  // The upper limit also keeps the index into p.terms below within 0 to 4.
  if (vec.empty() || vec.size() > 5) return parse_error("data pattern takes one to five positions");
  for (size_t i = 0; i < vec.size(); ++i) p.terms[i] = Term::parse(vec[i]);
  return Clause(std::move(p));
}

// The join-variable list that follows or-join / not-join.
QResult<std::vector<Variable>> parse_join_vars(std::span<const Edn> rest, const char* missing) {
  if (rest.empty() || !is_seq(rest[0])) return parse_error(missing);
  return expect_vars(rest[0].items());
}

}  // namespace

QResult<Variable> expect_var(const Edn& e) {
  if (is_var_symbol(e)) return Variable{std::string(e.text())};
  return parse_error("expected variable, got " + e.display());
}

QResult<std::vector<Variable>> expect_vars(std::span<const Edn> items) {
  std::vector<Variable> vars;
  vars.reserve(items.size());
  for (const Edn& item : items) {
    TOLVEK_TRY(Variable v, expect_var(item));
    vars.push_back(std::move(v));
  }
  return vars;
}

// Tells four shapes apart: ?x is a scalar, [?x ...] a collection, [[?a ?b]] a relation and [?a ?b]
// a tuple. The collection test comes before the tuple fallback, which would reject the trailing
// marker as a bad target.
QResult<Binding> parse_binding(const Edn& e) {
  if (is_var_symbol(e)) return Binding::Scalar(Variable{std::string(e.text())});
  if (!e.is(Edn::Kind::Vector)) return parse_error("bad binding form " + e.display());
  std::span<const Edn> items = e.items();
  if (is_collection_form(e)) {
    if (items.size() != 2) return parse_error("collection binding takes one target");
    TOLVEK_TRY(BindTarget target, parse_bind_target(items[0]));
    return Binding::Coll(std::move(target));
  }
  // Only a vector that holds exactly one vector is a relation. [?a] is a tuple of one, and [[?a]
  // ?b] falls through to the tuple case, where [?a] is refused as a target.
  if (items.size() == 1 && items[0].is(Edn::Kind::Vector)) {
    TOLVEK_TRY(std::vector<BindTarget> targets, parse_bind_targets(items[0].items()));
    return Binding::Rel(std::move(targets));
  }
  TOLVEK_TRY(std::vector<BindTarget> targets, parse_bind_targets(items));
  return Binding::Tuple(std::move(targets));
}

QResult<Clause> parse_clause(const Edn& e, int depth) {
  // Tested before any descent, since parse_clause, parse_list_clause and parse_branches call each
  // other. Depth 64 is still accepted and 65 fails.
  if (depth > kMaxClauseDepth) {
    return parse_error("clauses nested more than " + std::to_string(kMaxClauseDepth) + " deep");
  }
  if (e.is(Edn::Kind::Vector)) {
    std::span<const Edn> vec = e.items();
    // An empty vector also goes to parse_pattern, which reports it as having no positions.
    if (!vec.empty() && vec[0].is(Edn::Kind::List)) return parse_call_clause(vec);
    return parse_pattern(vec);
  }
  if (e.is(Edn::Kind::List)) return parse_list_clause(e.items(), depth);
  return parse_error("bad clause " + e.display());
}

QResult<Clause> parse_list_clause(std::span<const Edn> items, int depth) {
  std::string src = "$";
  if (!items.empty() && is_source_symbol(items[0])) {
    src = std::string(items[0].text());
    items = items.subspan(1);
  }
  if (items.empty()) return parse_error("empty list clause");
  if (!items[0].is(Edn::Kind::Symbol)) return parse_error("list clause must start with a symbol");
  std::string_view head = items[0].text();
  std::span<const Edn> rest = items.subspan(1);

  if (head == "or") {
    TOLVEK_TRY(auto branches, parse_branches(rest, depth + 1));
    // Leaving join_vars unset is what marks a plain or. validate_or compares the variables of the
    // branches only in that case.
    return Clause(Clause::Or{std::move(src), std::nullopt, std::move(branches)});
  }
  if (head == "not") {
    TOLVEK_TRY(auto clauses, parse_clauses(rest, depth + 1));
    return Clause(Clause::Not{std::move(src), std::nullopt, std::move(clauses)});
  }
  // Without this test the form would fall through to the end and become a call of a rule named
  // "and".
  if (head == "and") return parse_error("(and \u2026) is only valid inside or");
  if (head == "or-join") {
    TOLVEK_TRY(auto join_vars, parse_join_vars(rest, "or-join requires a variable vector"));
    // Dropping the first element is valid because parse_join_vars has already failed on an empty
    // rest.
    TOLVEK_TRY(auto branches, parse_branches(rest.subspan(1), depth + 1));
    return Clause(Clause::Or{std::move(src), std::move(join_vars), std::move(branches)});
  }
  if (head == "not-join") {
    TOLVEK_TRY(auto join_vars, parse_join_vars(rest, "not-join requires a variable vector"));
    TOLVEK_TRY(auto clauses, parse_clauses(rest.subspan(1), depth + 1));
    return Clause(Clause::Not{std::move(src), std::move(join_vars), std::move(clauses)});
  }
  // A rule call; a source written before its name is accepted and dropped.
  std::vector<Term> args = parse_terms(rest);
  return Clause(Clause::Rule{std::string(head), std::move(args)});
}

QResult<std::vector<std::vector<Clause>>> parse_branches(std::span<const Edn> branches, int depth) {
  std::vector<std::vector<Clause>> out;
  out.reserve(branches.size());
  for (const Edn& b : branches) {
    // An and only groups clauses into one branch, so they stay at the branch's own depth. (or (and
    // A B) C) gives the branches [A, B] and [C]. An and directly inside another and reaches
    // parse_list_clause and is an error.
    if (b.is(Edn::Kind::List) && !b.items().empty() && is_symbol(b.items()[0], "and")) {
      TOLVEK_TRY(auto clauses, parse_clauses(b.items().subspan(1), depth));
      out.push_back(std::move(clauses));
    } else {
      TOLVEK_TRY(Clause c, parse_clause(b, depth));
      std::vector<Clause> single;
      single.push_back(std::move(c));
      out.push_back(std::move(single));
    }
  }
  return out;
}

}  // namespace tolvek_query::ast
