/*
 * Checks a parsed query by comparing sets of variable names. A visitor gathers the names that
 * clauses mention, and validate() adds those of the :in bindings before it looks up the find and
 * :with variables in the result. After that it descends through not and or clauses to compare the
 * branches of each plain or. Slots are never read, so this can run before they are assigned.
 */
#include "query/parse/validate.h"

#include <variant>

namespace tolvek_query::ast {
namespace {

void add_term(const Term& t, VarSet& out) {
  if (t.is_var()) out.insert(t.var.name);
}

void add_vars(const std::vector<Variable>& vars, VarSet& out) {
  for (const Variable& v : vars) out.insert(v.name);
}

// Has one overload per clause kind and no catch-all, so std::visit stops compiling when a kind is
// added without one.
struct ClauseVars {
  VarSet& out;

  void operator()(const Clause::Pattern& p) const {
    for (const Term& t : p.terms) add_term(t, out);
  }
  void operator()(const Clause::Pred& p) const {
    for (const Term& t : p.args) add_term(t, out);
  }
  void operator()(const Clause::Rule& r) const {
    for (const Term& t : r.args) add_term(t, out);
  }
  void operator()(const Clause::Fn& fn) const {
    for (const Term& t : fn.args) add_term(t, out);
    for (const BindTarget& t : fn.binding.targets) {
      if (t.var) out.insert(t.var->name);
    }
  }
  void operator()(const Clause::Not& n) const {
    // Join variables hide the body: names used only inside a not-join are not reported to the
    // enclosing clause.
    if (n.join_vars) return add_vars(*n.join_vars, out);
    for (const Clause& c : n.clauses) add_clause_vars(c, out);
  }
  void operator()(const Clause::Or& o) const {
    if (o.join_vars) return add_vars(*o.join_vars, out);
    for (const auto& branch : o.branches) {
      for (const Clause& c : branch) add_clause_vars(c, out);
    }
  }
};

VarSet branch_vars(const std::vector<Clause>& branch) {
  VarSet vars;
  for (const Clause& c : branch) add_clause_vars(c, vars);
  return vars;
}

tolvek_core::Result<void, QueryError> validate_all(const std::vector<Clause>& clauses) {
  for (const Clause& c : clauses) TOLVEK_CHECK(validate_or(c));
  return {};
}

}  // namespace

void add_clause_vars(const Clause& clause, VarSet& out) { std::visit(ClauseVars{out}, clause.node); }

VarSet clause_vars(const Clause& clause) {
  VarSet out;
  add_clause_vars(clause, out);
  return out;
}

tolvek_core::Result<void, QueryError> validate(const Query& query) {
  VarSet bound;
  for (const InSpec& in : query.in) add_vars(in.vars, bound);
  for (const Clause& c : query.where) add_clause_vars(c, bound);
  for (const FindElem& e : query.find.elems()) {
    if (!bound.contains(e.var.name)) return tolvek_core::Err{QueryError::Unbound(e.var.name)};
  }
  for (const Variable& v : query.with) {
    if (!bound.contains(v.name)) return tolvek_core::Err{QueryError::Unbound(v.name)};
  }
  return validate_all(query.where);
}

tolvek_core::Result<void, QueryError> validate_or(const Clause& clause) {
  if (const auto* n = clause.get_if<Clause::Not>()) return validate_all(n->clauses);
  const auto* o = clause.get_if<Clause::Or>();
  if (o == nullptr) return {};
  // Comparing each branch with the first is enough, as set equality is transitive. (or [?a :x]
  // (and [?a :y] [?b :z])) gives {?a} and {?a ?b}, so it fails.
  if (!o->join_vars && !o->branches.empty()) {
    VarSet first = branch_vars(o->branches.front());
    for (size_t i = 1; i < o->branches.size(); ++i) {
      if (branch_vars(o->branches[i]) != first) {
        return tolvek_core::Err{QueryError::Parse("or branches must bind the same variables")};
      }
    }
  }
  // Runs for or-join too, whose own branches may differ but can contain a plain or that must not.
  for (const auto& branch : o->branches) TOLVEK_CHECK(validate_all(branch));
  return {};
}

}  // namespace tolvek_query::ast
