// Rule calls: call patterns, tabled passes and the fixed point.
#include <algorithm>
#include <span>
#include <string>

#include "query/edn_names.h"
#include "query/exec/exec.h"
#include "query/exec/match.h"

namespace tolvek_query::exec {

using tolvek_core::Err;

namespace {

// Pops the key pushed by a pass on every way out of it.
struct PassGuard {
  InProgress& list;
  ~PassGuard() { list.pop(); }
};

// value_match, with the same-kind cases of rule keys inline.
inline bool matches(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case K::Ref:
        return a.as_ref().raw() == b.as_ref().raw();
      case K::Long:
        return a.as_long() == b.as_long();
      case K::Keyword:
        return a.as_keyword() == b.as_keyword();
      default:
        break;
    }
  }
  return value_match(a, b);
}

// Hands a set's buffers back to the context on every way out of a scope.
struct GiveBack {
  ExecCtx& ctx;
  RowSet& rows;
  ~GiveBack() { ctx.give_back(std::move(rows)); }
};

using Entry = Memo::Entry;

QResult<void> rule_pass(ExecCtx& ctx, Entry& key, InProgress& in_progress);

// Repeats passes of `key` until one adds nothing; one unit of fuel per
// repeated pass.
QResult<void> fixed_point(ExecCtx& ctx, Entry& key, InProgress& in_progress) {
  for (;;) {
    ctx.changed = false;
    TOLVEK_CHECK(rule_pass(ctx, key, in_progress));
    if (!ctx.changed) return {};
    TOLVEK_CHECK(ctx.charge());
  }
}

QResult<void> rule_pass(ExecCtx& ctx, Entry& key, InProgress& in_progress) {
  const std::string& name = key.rule->first;
  if (auto pos = InProgress::find(key)) {
    // Under way: a recursive call reads the answers found so far, unless
    // the call is under way outside the negation being decided, whose
    // answers are not final yet.
    if (*pos < ctx.state.negation_floor)
      return Err{QueryError::Unsupported("rule " + name + " depends on itself through negation")};
    return {};
  }
  const std::vector<RuleDef>& alternatives = key.rule->second;
  in_progress.push(key);
  PassGuard guard{in_progress};
  AnswerSet& answers = key.answers;
  // One alternative's tuples, head_len values each, merged into the table
  // at once: nothing evaluates between its rows, so no call can tell.
  std::vector<Value>& batch = ctx.state.batch;
  std::vector<const Value*>& head_values = ctx.state.head_values;
  for (const RuleDef& def : alternatives) {
    // Fetched anew per alternative: keys made by nested calls may move the
    // memo's pattern buffer.
    const std::span<const std::optional<Value>> pattern = ctx.memo.pattern(key);
    const size_t head_len = def.required.size() + def.params.size();
    if (head_len != pattern.size())
      return Err{QueryError::Arity("rule " + name + " expects " + std::to_string(head_len) + " arguments")};
    for (size_t i = 0; i < def.required.size(); ++i)
      if (!pattern[i])
        return Err{QueryError::Unbound("rule " + name + " requires its first " +
                                       std::to_string(def.required.size()) + " arguments bound")};
    auto head = [&](size_t i) -> const ast::Variable& {
      return i < def.required.size() ? def.required[i] : def.params[i - def.required.size()];
    };
    RowSet start = ctx.take_rows(static_cast<uint32_t>(def.vars.size()));
    start.add_unbound();
    for (size_t i = 0; i < head_len; ++i)
      if (pattern[i]) start.set(0, head(i).slot, *pattern[i]);
    TOLVEK_TRY(RowSet rows, eval_rows(ctx, def.body, std::move(start), in_progress));
    const GiveBack give_back{ctx, rows};
    if (rows.empty()) continue;
    key.tabled = true;
    // A pass after the first mostly rederives known tuples: when the table
    // holds every row's tuple there is nothing to merge and nothing to copy.
    // Rows lacking a head variable take the path below, which reports them.
    if (!answers.empty() && answers.width() == head_len) {
      head_values.resize(head_len);
      size_t hint = 0;
      bool all_known = true;
      for (size_t j = 0; j < rows.size() && all_known; ++j) {
        const RowRef r = rows[j];
        for (size_t i = 0; i < head_len && all_known; ++i)
          all_known = (head_values[i] = r.get(head(i).slot)) != nullptr;
        all_known = all_known && answers.contains(head_values.data(), hint);
      }
      if (all_known) continue;
    }
    batch.clear();
    batch.reserve(rows.size() * head_len);
    // The tuples before a row lacking a head variable still count.
    auto commit = [&](size_t count) {
      if (const size_t added = answers.merge(batch, head_len, count)) {
        ctx.changed = true;
        ctx.state.memo_inserts += added;
      }
    };
    for (size_t j = 0; j < rows.size(); ++j) {
      const RowRef r = rows[j];
      for (size_t i = 0; i < head_len; ++i) {
        const Value* v = r.get(head(i).slot);
        if (!v) {
          commit(j);
          return Err{QueryError::Unbound(head(i).name)};
        }
        batch.push_back(*v);
      }
    }
    commit(rows.size());
  }
  return {};
}

// The call site's rule and fixed argument parts, worked out on its first
// evaluation in this run.
const exec_detail::CallSite& call_site(ExecCtx& ctx, const Clause::Rule& call) {
  auto [it, fresh] = ctx.state.call_sites.try_emplace(&call);
  exec_detail::CallSite& site = it->second;
  if (!fresh) return site;
  if (auto rule = ctx.rules.find(call.name); rule != ctx.rules.end()) site.rule = &*rule;
  const tolvek_db::Db* db = ctx.default_db();
  // Constant arguments do not depend on the row; their errors are still
  // raised only when a row needs them.
  site.consts.resize(call.args.size());
  for (size_t i = 0; i < call.args.size(); ++i)
    if (call.args[i].is_const() && db)
      site.consts[i] = boundary::edn_to_value(db, call.args[i].value, &ctx.unknown_keywords);
  // Per argument, the first earlier argument naming the same variable: a
  // tuple must agree with itself there when the row leaves it unbound.
  site.same_as.assign(call.args.size(), -1);
  for (size_t i = 0; i < call.args.size(); ++i)
    if (call.args[i].is_var())
      for (size_t j = 0; j < i; ++j)
        if (call.args[j].is_var() && call.args[j].var.slot == call.args[i].var.slot) {
          site.same_as[i] = static_cast<int>(j);
          break;
        }
  return site;
}

}  // namespace

QResult<void> eval_rule_once(ExecCtx& ctx, const CallKey& key, InProgress& in_progress) {
  auto rule = ctx.rules.find(key.name);
  // A rule without alternatives is never under way.
  if (rule == ctx.rules.end()) return Err{QueryError::Unsupported("unknown rule " + key.name)};
  std::vector<const Value*> pattern;
  for (const auto& v : key.pattern) pattern.push_back(v ? &*v : nullptr);
  Entry& entry = ctx.memo.intern(*rule, pattern, Memo::hash(*rule, pattern));
  return rule_pass(ctx, entry, in_progress);
}

QResult<RowSet> eval_rule_call(ExecCtx& ctx, const Clause::Rule& call, const RowSet& rows,
                               InProgress& in_progress) {
  const exec_detail::CallSite& site = call_site(ctx, call);
  RowSet out = ctx.take_rows(rows.width());
  std::vector<const Value*>& pattern = ctx.state.pattern;
  // Whether the rows made so far are in order (see RowSet), so that the
  // sort after the clause has nothing to check. A key's table holds
  // distinct tuples in tuple order, and at every argument the row binds
  // (or fills with a constant) each tuple holds the key's own value. When
  // every other argument binds a new slot, with the slots rising as the
  // arguments do, the rows one input row yields differ only in those slots
  // and ascend as the tuples do. Input rows in order (one row always is)
  // keep their order when every slot the call binds lies above theirs.
  const std::optional<int64_t> input_floor = rows.order_floor();
  bool in_order = input_floor.has_value();
  const int64_t top_input_slot = input_floor.value_or(-1);
  for (size_t row_index = 0; row_index < rows.size(); ++row_index) {
    const RowRef row = rows[row_index];
    pattern.assign(call.args.size(), nullptr);
    for (size_t i = 0; i < call.args.size(); ++i) {
      const Term& t = call.args[i];
      if (t.is_var()) {
        pattern[i] = row.get(t.var.slot);
      } else if (t.is_const()) {
        if (!site.consts[i]) return Err{QueryError::Type("bad rule argument " + t.value.display())};
        pattern[i] = &*site.consts[i];
      }
    }
    if (!site.rule) return Err{QueryError::Unsupported("unknown rule " + call.name)};
    Entry& key = ctx.memo.intern(*site.rule, pattern, Memo::hash(*site.rule, pattern));
    if (in_progress.size() > ctx.state.negation_floor) {
      TOLVEK_CHECK(rule_pass(ctx, key, in_progress));
    } else if (ctx.state.negation_floor == 0) {
      TOLVEK_CHECK(fixed_point(ctx, key, in_progress));
    } else {
      // Under a negation inside a rule evaluation: complete this call's
      // table first, then tell the enclosing iteration whether anything
      // new appeared (a positive use earlier in its pass may have seen less).
      const bool outer_changed = ctx.changed;
      const uint64_t before = ctx.state.memo_inserts;
      TOLVEK_CHECK(fixed_point(ctx, key, in_progress));
      ctx.changed = outer_changed || ctx.state.memo_inserts != before;
    }
    const AnswerSet& answers = key.answers;
    // A tuple extends the row when it agrees with the row's bound
    // arguments (and with itself where a free variable repeats); it is
    // tested before the row is copied, so a tuple that does not unify
    // costs no copy. What to test and what to bind is worked out once per
    // row, after the call (nested calls reuse the same buffers).
    const size_t n = std::min(answers.width(), call.args.size());
    auto& checks = ctx.state.arg_checks;
    auto& repeats = ctx.state.arg_repeats;
    auto& binds = ctx.state.arg_binds;
    checks.clear();
    repeats.clear();
    binds.clear();
    in_order = in_order && answers.width() == call.args.size();
    for (size_t i = 0; i < n; ++i) {
      const Term& a = call.args[i];
      if (!a.is_var()) {
        in_order = in_order && a.is_const();
        continue;
      }
      const auto at = static_cast<uint32_t>(i);
      if (const Value* b = row.get(a.var.slot)) {
        checks.push_back({at, b});
      } else if (site.same_as[i] >= 0) {
        repeats.push_back({at, static_cast<uint32_t>(site.same_as[i])});
        in_order = false;
      } else {
        in_order = in_order && static_cast<int64_t>(a.var.slot) > top_input_slot &&
                   (binds.empty() || a.var.slot > binds.back().second);
        binds.push_back({at, a.var.slot});
      }
    }
    out.reserve_more(answers.size());
    for (size_t ti = 0; ti < answers.size(); ++ti) {
      const std::span<const Value> t = answers[ti];
      bool ok = true;
      for (size_t c = 0; c < checks.size() && ok; ++c) ok = matches(*checks[c].second, t[checks[c].first]);
      for (size_t c = 0; c < repeats.size() && ok; ++c)
        ok = matches(t[repeats[c].second], t[repeats[c].first]);
      if (!ok) continue;
      out.add_copy(row);
      const size_t k = out.size() - 1;
      for (const auto& [i, slot] : binds) out.set(k, slot, t[i]);
    }
  }
  if (in_order) out.mark_in_order();
  return out;
}

}  // namespace tolvek_query::exec
