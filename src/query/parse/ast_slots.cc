/*
 * Gives each variable in a finished query or rule tree a number that stands for its name. One
 * walker reaches the variables, and the numbering runs it twice: first to collect the names into a
 * sorted table without duplicates, then to write each name's index back into the tree. Both passes
 * must visit the same variables, or the second would look up a name the table lacks.
 */
#include "query/parse/ast_slots.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

namespace tolvek_query::ast {
namespace {

// Calls `f` on every Variable of the tree, in no particular order.
template <class F>
class VariableWalker {
 public:
  explicit VariableWalker(F& f) : f_(f) {}

  void vars(std::vector<Variable>& vs) {
    for (Variable& v : vs) f_(v);
  }
  void term(Term& t) {
    if (t.is_var()) f_(t.var);
  }
  void terms(std::vector<Term>& ts) {
    for (Term& t : ts) term(t);
  }
  void clauses(std::vector<Clause>& cs) {
    for (Clause& c : cs) clause(c);
  }
  void clause(Clause& c) {
    std::visit([this](auto& node) { visit(node); }, c.node);
  }

 private:
  void visit(Clause::Pattern& p) {
    for (Term& t : p.terms) term(t);
  }
  void visit(Clause::Pred& p) { terms(p.args); }
  void visit(Clause::Fn& fn) {
    terms(fn.args);
    for (BindTarget& t : fn.binding.targets) {
      if (t.var) f_(*t.var);
    }
  }
  void visit(Clause::Not& n) {
    // The join variables and the inner clauses are both walked, so names private to a not-join
    // body get slots too.
    if (n.join_vars) vars(*n.join_vars);
    clauses(n.clauses);
  }
  void visit(Clause::Or& o) {
    if (o.join_vars) vars(*o.join_vars);
    for (auto& branch : o.branches) clauses(branch);
  }
  void visit(Clause::Rule& r) { terms(r.args); }

  F& f_;
};

template <class F>
void walk(Query& q, F&& f) {
  VariableWalker<std::remove_reference_t<F>> w(f);
  for (FindElem& e : q.find.mutable_elems()) f(e.var);
  w.vars(q.with);
  for (InSpec& in : q.in) w.vars(in.vars);
  w.clauses(q.where);
}

template <class F>
void walk(RuleDef& r, F&& f) {
  VariableWalker<std::remove_reference_t<F>> w(f);
  w.vars(r.required);
  w.vars(r.params);
  w.clauses(r.body);
}

template <class Tree>
void number(Tree& tree, std::vector<std::string>& table) {
  table.clear();
  walk(tree, [&table](const Variable& v) { table.push_back(v.name); });
  std::sort(table.begin(), table.end());
  table.erase(std::unique(table.begin(), table.end()), table.end());
  walk(tree, [&table](Variable& v) {
    // The same walk filled the table, so lower_bound lands on an exact match. Names ?y ?x ?y give
    // the table ?x ?y and the slots 1, 0, 1.
    auto it = std::lower_bound(table.begin(), table.end(), v.name);
    v.slot = static_cast<uint32_t>(it - table.begin());
  });
}

}  // namespace

void assign_slots(Query& query) { number(query, query.vars); }

void assign_slots(RuleDef& rule) { number(rule, rule.vars); }

}  // namespace tolvek_query::ast
