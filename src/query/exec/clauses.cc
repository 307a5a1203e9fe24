// The clause loop and the clause kinds it evaluates itself: predicates
// (with the missing? special form), not / not-join, or / or-join.
#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "query/builtins/builtins.h"
#include "query/exec/exec.h"
#include "query/exec/fn_clause.h"
#include "query/exec/match.h"
#include "query/exec/pattern.h"
#include "query/exec/plan.h"
#include "query/exec/stack.h"

namespace tolvek_query::exec {

using tolvek_core::Err;

namespace {

// The variables clause_vars would report, with their slots.
void collect_vars(const Clause& c, std::vector<ast::Variable>& out) {
  auto terms = [&](std::span<const Term> ts) {
    for (const auto& t : ts)
      if (t.is_var()) out.push_back(t.var);
  };
  if (const auto* p = c.get_if<Clause::Pattern>()) {
    terms(p->terms);
  } else if (const auto* p = c.get_if<Clause::Pred>()) {
    terms(p->args);
  } else if (const auto* p = c.get_if<Clause::Rule>()) {
    terms(p->args);
  } else if (const auto* p = c.get_if<Clause::Fn>()) {
    terms(p->args);
    for (const auto& t : p->binding.targets)
      if (t.var) out.push_back(*t.var);
  } else if (const auto* p = c.get_if<Clause::Not>()) {
    if (p->join_vars) {
      out.insert(out.end(), p->join_vars->begin(), p->join_vars->end());
    } else {
      for (const auto& inner : p->clauses) collect_vars(inner, out);
    }
  } else if (const auto* p = c.get_if<Clause::Or>()) {
    if (p->join_vars) {
      out.insert(out.end(), p->join_vars->begin(), p->join_vars->end());
    } else {
      for (const auto& branch : p->branches)
        for (const auto& inner : branch) collect_vars(inner, out);
    }
  }
}

// The order of `clauses` for rows that all bind the same planner-visible
// variables as `rows` do; computed once per list and bound set.
const std::vector<size_t>& plan_for(ExecCtx& ctx, std::span<const Clause> clauses, const RowSet& rows) {
  auto [it, fresh] = ctx.state.plans.try_emplace({clauses.data(), clauses.size()});
  exec_detail::PlanEntry& entry = it->second;
  if (fresh) {
    for (const auto& c : clauses) collect_vars(c, entry.vars);
    std::sort(entry.vars.begin(), entry.vars.end(),
              [](const ast::Variable& a, const ast::Variable& b) { return a.name < b.name; });
    entry.vars.erase(
        std::unique(entry.vars.begin(), entry.vars.end(),
                    [](const ast::Variable& a, const ast::Variable& b) { return a.name == b.name; }),
        entry.vars.end());
  }
  auto all_bind = [&rows](uint32_t slot) {
    if (rows.empty()) return false;
    for (size_t r = 0; r < rows.size(); ++r)
      if (!rows[r].binds(slot)) return false;
    return true;
  };
  // Most lookups repeat the previous one: with few variables a bit mask
  // tells at once.
  const bool small = entry.vars.size() <= 64;
  uint64_t mask = 0;
  if (small) {
    for (size_t i = 0; i < entry.vars.size(); ++i)
      if (all_bind(entry.vars[i].slot)) mask |= uint64_t{1} << i;
    if (entry.last_order && mask == entry.last_mask) return *entry.last_order;
  }
  // The bound set is built in the entry's scratch vector: most lookups
  // find a plan and allocate nothing.
  std::vector<bool>& bound = entry.scratch;
  bound.resize(entry.vars.size());
  for (size_t i = 0; i < entry.vars.size(); ++i)
    bound[i] = small ? ((mask >> i) & 1) != 0 : all_bind(entry.vars[i].slot);
  if (!small && entry.last_order && bound == entry.last_bound) return *entry.last_order;
  auto found = entry.orders.find(bound);
  if (found == entry.orders.end()) {
    std::vector<bool> key = bound;
    ast::VarSet names;
    for (size_t i = 0; i < entry.vars.size(); ++i)
      if (key[i]) names.insert(entry.vars[i].name);
    found = entry.orders.emplace(std::move(key), plan::order_clauses(clauses, names, ctx)).first;
  }
  entry.last_bound = bound;
  entry.last_mask = mask;
  entry.last_order = &found->second;
  return found->second;
}

QResult<RowSet> eval_missing(ExecCtx& ctx, const Clause::Pred& pred, RowSet rows) {
  TOLVEK_TRY(auto dbargs, db_context_args(ctx, pred.args));
  auto [db, args] = dbargs;
  if (args.size() != 2) return Err{QueryError::Arity("missing? takes a source, entity, and attribute")};
  TOLVEK_TRY(const uint64_t attr, attr_const(db->idents(), args[1]));
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    TOLVEK_TRY(auto e, entity_arg(*db, rows[i], args[0], &ctx.unknown_keywords));
    if (!e || db->values(*e, EntityId(attr)).empty()) {
      if (kept != i) rows.move_row(kept, i);
      ++kept;
    }
  }
  rows.truncate(kept);
  return rows;
}

bool long_test(builtins::Comparison op, int64_t x, int64_t y) {
  using C = builtins::Comparison;
  switch (op) {
    case C::Equal:
      return x == y;
    case C::NotEqual:
      return x != y;
    case C::Less:
      return x < y;
    case C::Greater:
      return x > y;
    case C::LessEqual:
      return x <= y;
    case C::GreaterEqual:
      return x >= y;
  }
  return false;
}

QResult<RowSet> eval_pred(ExecCtx& ctx, const Clause::Pred& pred, RowSet rows) {
  if (pred.name == "missing?") return eval_missing(ctx, pred, std::move(rows));
  if (rows.empty()) return rows;
  const CallArgs args(pred.args, ctx.default_db(), &ctx.unknown_keywords);
  // Kept rows move down in place: a filter needs no second list.
  size_t kept = 0;
  auto keep_row = [&](size_t i) {
    if (kept != i) rows.move_row(kept, i);
    ++kept;
  };
  // Comparison built-ins never go to the hook: test borrowed values
  // directly instead of copying arguments and dispatching by name per row.
  if (const auto op = builtins::comparison(pred.name)) {
    // Two arguments that are each a variable or a converted constant are
    // read in place; any other shape, or a row leaving a variable unbound,
    // goes through fill_refs, which also reports the errors.
    bool direct = pred.args.size() == 2;
    std::array<const Value*, 2> fixed{};
    std::array<uint32_t, 2> slot{};
    for (size_t k = 0; k < 2 && direct; ++k) {
      const Term& t = pred.args[k];
      if (t.is_var()) {
        slot[k] = t.var.slot;
      } else {
        fixed[k] = t.is_const() ? args.constant(k) : nullptr;
        direct = fixed[k] != nullptr;
      }
    }
    std::vector<const Value*> refs;
    for (size_t i = 0; i < rows.size(); ++i) {
      const RowRef row = rows[i];
      std::array<const Value*, 2> pair{};
      if (direct) {
        pair[0] = fixed[0] ? fixed[0] : row.get(slot[0]);
        pair[1] = fixed[1] ? fixed[1] : row.get(slot[1]);
      }
      std::span<const Value* const> in;
      if (direct && pair[0] && pair[1]) {
        in = pair;
      } else {
        TOLVEK_CHECK(args.fill_refs(row, refs));
        in = refs;
      }
      bool keep;
      if (in.size() == 2 && in[0]->kind() == Value::Kind::Long && in[1]->kind() == Value::Kind::Long) {
        // Two longs compare as integers: what compare_test answers for them.
        keep = long_test(*op, in[0]->as_long(), in[1]->as_long());
      } else {
        TOLVEK_TRY(keep, builtins::compare_test(*op, in));
      }
      if (keep) keep_row(i);
    }
    rows.truncate(kept);
    return rows;
  }
  std::vector<Value> values;
  for (size_t i = 0; i < rows.size(); ++i) {
    TOLVEK_CHECK(args.fill(rows[i], values));
    TOLVEK_TRY(CallResult r, call_function(ctx, pred.name, values));
    bool keep;
    if (r.kind() == CallResult::Kind::Test) {
      keep = r.test();
    } else if (r.kind() == CallResult::Kind::Scalar && r.scalar().kind() == Value::Kind::Bool) {
      keep = r.scalar().as_bool();
    } else {
      return Err{QueryError::Type(pred.name + " is not a predicate")};
    }
    if (keep) keep_row(i);
  }
  rows.truncate(kept);
  return rows;
}

// Appends `row` to `out`, restricted to `vars` when there are some.
void add_restricted(RowSet& out, RowRef row, const std::optional<std::vector<ast::Variable>>& vars) {
  if (!vars) {
    out.add_copy(row);
    return;
  }
  out.add_unbound();
  for (const auto& v : *vars)
    if (const Value* value = row.get(v.slot)) out.set(out.size() - 1, v.slot, *value);
}

QResult<RowSet> eval_not(ExecCtx& ctx, const Clause::Not& clause, RowSet rows, InProgress& in_progress) {
  // Rule calls inside the negation run to their own fixed point.
  const size_t saved_floor = ctx.state.negation_floor;
  ctx.state.negation_floor = in_progress.size();
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    RowSet one(rows.width());
    add_restricted(one, rows[i], clause.join_vars);
    auto res = eval_rows(ctx, clause.clauses, std::move(one), in_progress);
    if (!res.ok()) {
      ctx.state.negation_floor = saved_floor;
      return Err{std::move(res).error()};
    }
    if (res->empty()) {
      if (kept != i) rows.move_row(kept, i);
      ++kept;
    }
  }
  ctx.state.negation_floor = saved_floor;
  rows.truncate(kept);
  return rows;
}

QResult<RowSet> eval_or(ExecCtx& ctx, const Clause::Or& clause, const RowSet& rows, InProgress& in_progress) {
  RowSet out(rows.width());
  for (size_t i = 0; i < rows.size(); ++i) {
    const RowRef row = rows[i];
    for (const auto& branch : clause.branches) {
      RowSet one(rows.width());
      add_restricted(one, row, clause.join_vars);
      TOLVEK_TRY(RowSet res, eval_rows(ctx, branch, std::move(one), in_progress));
      for (size_t j = 0; j < res.size(); ++j) {
        const RowRef r = res[j];
        out.add_copy(row);
        const size_t k = out.size() - 1;
        bool ok = true;
        auto carry = [&](uint32_t slot) {
          const Value* v = r.get(slot);
          if (!v) return;
          if (const Value* b = out[k].get(slot)) {
            ok = ok && value_match(*b, *v);
          } else {
            out.set(k, slot, *v);
          }
        };
        if (clause.join_vars) {
          for (const auto& var : *clause.join_vars) {
            carry(var.slot);
            if (!ok) break;
          }
        } else {
          for (uint32_t s = 0; s < r.width() && ok; ++s) carry(s);
        }
        if (!ok) out.pop_back();
      }
    }
  }
  return out;
}

// The clause kinds that extend copies of the rows into a new set.
QResult<RowSet> extend_rows(ExecCtx& ctx, const Clause& clause, const RowSet& rows, InProgress& in_progress) {
  if (const auto* c = clause.get_if<Clause::Pattern>()) return eval_pattern(ctx, *c, rows);
  if (const auto* c = clause.get_if<Clause::Fn>()) return eval_fn_rows(ctx, *c, rows);
  if (const auto* c = clause.get_if<Clause::Or>()) return eval_or(ctx, *c, rows, in_progress);
  return eval_rule_call(ctx, *clause.get_if<Clause::Rule>(), rows, in_progress);
}

QResult<RowSet> eval_clause(ExecCtx& ctx, const Clause& clause, RowSet rows, InProgress& in_progress) {
  if (const auto* c = clause.get_if<Clause::Pred>()) return eval_pred(ctx, *c, std::move(rows));
  if (const auto* c = clause.get_if<Clause::Not>()) return eval_not(ctx, *c, std::move(rows), in_progress);
  // The rows' buffers then serve a later set.
  QResult<RowSet> out = extend_rows(ctx, clause, rows, in_progress);
  ctx.give_back(std::move(rows));
  return out;
}

QResult<RowSet> eval_list(ExecCtx& ctx, std::span<const Clause> clauses, RowSet rows,
                          InProgress& in_progress) {
  if (clauses.empty()) return rows;
  const std::vector<size_t>& order = plan_for(ctx, clauses, rows);
  bool first = true;
  // Whether the rows are sorted and distinct: true after the first clause.
  // Predicates and negations only drop rows and keep the rest in order, so
  // what they leave of sorted, distinct rows needs no second sort.
  bool sorted = false;
  for (size_t i : order) {
    if (!first && rows.empty()) break;
    first = false;
    const Clause& clause = clauses[i];
    TOLVEK_TRY(rows, eval_clause(ctx, clause, std::move(rows), in_progress));
    const bool filter = clause.is<Clause::Pred>() || clause.is<Clause::Not>();
    if (!(sorted && filter)) sort_dedup(rows);
    sorted = true;
  }
  return rows;
}

bool calls_rules(std::span<const Clause> clauses) {
  for (const auto& c : clauses) {
    if (c.is<Clause::Rule>()) return true;
    if (const auto* n = c.get_if<Clause::Not>(); n && calls_rules(n->clauses)) return true;
    if (const auto* o = c.get_if<Clause::Or>())
      for (const auto& b : o->branches)
        if (calls_rules(b)) return true;
  }
  return false;
}

QueryError too_deep() {
  return QueryError::Unsupported("evaluation nested deeper than " + std::to_string(kMaxNestingDepth) +
                                 " levels");
}

}  // namespace

QResult<RowSet> eval_rows(ExecCtx& ctx, std::span<const Clause> clauses, RowSet rows,
                          InProgress& in_progress) {
  if (ctx.state.depth >= kMaxNestingDepth) return Err{too_deep()};
  struct DepthGuard {
    uint32_t& d;
    explicit DepthGuard(uint32_t& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  } guard(ctx.state.depth);
  // Only rule calls nest without a bound set by the query's own shape, so
  // an evaluation that calls rules moves to the deep stack at once (one
  // hand-over per evaluation, not one per deep call); anything else
  // moves only if it ever gets that deep.
  const bool hop = !on_deep_stack() &&
                   (ctx.state.depth == kDeepStackDepth || (ctx.state.depth == 1 && calls_rules(clauses)));
  if (hop) {
    std::optional<QResult<RowSet>> result;
    const bool ran =
        run_on_deep_stack([&] { result.emplace(eval_list(ctx, clauses, std::move(rows), in_progress)); });
    if (!ran) return Err{too_deep()};
    return std::move(*result);
  }
  return eval_list(ctx, clauses, std::move(rows), in_progress);
}

}  // namespace tolvek_query::exec
