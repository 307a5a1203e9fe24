/*
 * Repeatedly picks the cheapest remaining clause, costing all the remaining ones afresh in each
 * round because every choice can enlarge the local set of bound variables. For n clauses that
 * makes n(n+1)/2 calls to cost. Only data patterns reach pattern_cost, which finds their source in
 * the context and asks its statistics for an estimate.
 */
#include "query/exec/plan.h"

#include <limits>

#include "db/planner_stats.h"
#include "query/exec/match.h"

namespace tolvek_query::plan {

namespace {

bool term_bound(const Term& t, const ast::VarSet& bound) {
  if (t.is_const()) return true;
  if (t.is_var()) return bound.contains(t.var.name);
  return false;
}

// Unlike term_bound, lets a term that is neither constant nor variable pass; an empty list passes
// too.
bool args_bound(std::span<const Term> args, const ast::VarSet& bound) {
  for (const auto& a : args)
    if (a.is_var() && !bound.contains(a.var.name)) return false;
  return true;
}

Cost pattern_cost(const Clause::Pattern& p, const ast::VarSet& bound, const ExecCtx& ctx) {
  auto src = ctx.sources.find(p.src);
  // An unknown source keeps class 1 with the largest estimate, so the pattern still precedes rule
  // calls.
  if (src == ctx.sources.end()) return {1, std::numeric_limits<uint64_t>::max()};
  const tolvek_db::Db& db = *src->second;
  const auto& stats = db.planner_stats();
  const bool e_bound = term_bound(p.e(), bound);
  const bool v_bound = term_bound(p.v(), bound);
  const Term& a = p.a();
  // Planning knows that the attribute is bound but not its value, so the average per attribute
  // stands in: 1000 datoms over 50 attributes give 20, while 10 over 50 divide to 0 and become 1.
  if (a.is_var() && bound.contains(a.var.name)) {
    const uint64_t attrs = stats.per_attr.empty() ? 1 : stats.per_attr.size();
    const uint64_t est = stats.total_datoms / attrs;
    return {1, est == 0 ? 1 : est};
  }
  std::optional<tolvek_core::EntityId> attr;
  if (a.is_const()) {
    if (auto n = exec::numeric_attr_const(a.value)) {
      attr = tolvek_core::EntityId(*n);
    } else if (a.value.is(Edn::Kind::Keyword)) {
      attr = db.idents().entid(a.value.keyword_value());
    }
  }
  return {1, stats.estimate(e_bound, attr, v_bound)};
}

}  // namespace

Cost cost(const Clause& clause, const ast::VarSet& bound, const ExecCtx& ctx) {
  if (const auto* p = clause.get_if<Clause::Pattern>()) return pattern_cost(*p, bound, ctx);
  if (const auto* c = clause.get_if<Clause::Pred>())
    return {args_bound(c->args, bound) ? uint8_t{0} : uint8_t{3}, 0};
  if (const auto* c = clause.get_if<Clause::Fn>())
    return {args_bound(c->args, bound) ? uint8_t{0} : uint8_t{3}, 0};
  if (clause.is<Clause::Rule>()) return {2, 0};
  return {3, 0};
}

std::vector<size_t> order_clauses(std::span<const Clause> clauses, const ast::VarSet& bound_in,
                                  const ExecCtx& ctx) {
  ast::VarSet bound = bound_in;
  std::vector<size_t> remaining(clauses.size());
  for (size_t i = 0; i < remaining.size(); ++i) remaining[i] = i;
  std::vector<size_t> order;
  order.reserve(clauses.size());
  while (!remaining.empty()) {
    size_t best = 0;
    Cost best_cost = cost(clauses[remaining[0]], bound, ctx);
    for (size_t i = 1; i < remaining.size(); ++i) {
      Cost c = cost(clauses[remaining[i]], bound, ctx);
      if (c < best_cost) {
        best = i;
        best_cost = c;
      }
    }
    const size_t chosen = remaining[best];
    // Erasing keeps the rest in input order, which the tie rule needs.
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best));
    // A predicate on an unbound ?x costs {3, 0}; once a pattern mentioning ?x is chosen, it costs
    // {0, 0}.
    ast::add_clause_vars(clauses[chosen], bound);
    order.push_back(chosen);
  }
  return order;
}

}  // namespace tolvek_query::plan
