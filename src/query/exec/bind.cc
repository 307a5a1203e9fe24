/*
 * Turns a function's result into rows. bind_result chooses by binding form and result kind, then
 * passes single values to scalar and lists of values to tuple, which append to the caller's set.
 * Writes go to the appended copy, not to the input row, so one row can yield none, one or many.
 */
#include "query/exec/bind.h"

#include <span>

#include "query/exec/match.h"

namespace tolvek_query::exec {

namespace {

// Appends `row` extended by `var` = `v` to `out`, or nothing when the row
// binds `var` to a value that does not match.
void scalar(RowRef row, const ast::Variable& var, const Value& v, RowSet& out) {
  if (const Value* bound = row.get(var.slot)) {
    if (value_match(*bound, v)) out.add_copy(row);
    return;
  }
  out.add_copy(row);
  out.set(out.size() - 1, var.slot, v);
}

// Appends `row` extended by `targets` = `values` to `out`; a row that does
// not unify is dropped again.
void tuple(RowRef row, std::span<const Value> values, const std::vector<BindTarget>& targets, RowSet& out) {
  if (values.size() != targets.size()) return;
  out.add_copy(row);
  const size_t k = out.size() - 1;
  for (size_t i = 0; i < values.size(); ++i) {
    if (targets[i].is_blank()) continue;
    const uint32_t slot = targets[i].var->slot;
    // Reads the copy, not `row`, so a slot that occurs twice in the targets sees its earlier
    // value: 1 and 1 keep the row, 1 and 2 drop it.
    if (const Value* bound = out[k].get(slot)) {
      if (!value_match(*bound, values[i])) {
        out.pop_back();
        return;
      }
    } else {
      out.set(k, slot, values[i]);
    }
  }
}

}  // namespace

QResult<void> bind_result(RowRef row, const Binding& binding, CallResult result, RowSet& out) {
  using K = CallResult::Kind;
  switch (binding.kind) {
    case Binding::Kind::Scalar:
      if (binding.targets.size() == 1 && !binding.targets[0].is_blank()) {
        if (result.kind() == K::Test) {
          scalar(row, *binding.targets[0].var, Value::Bool(result.test()), out);
          return {};
        }
        if (result.kind() == K::Scalar) {
          scalar(row, *binding.targets[0].var, result.scalar(), out);
          return {};
        }
      }
      break;
    case Binding::Kind::Tuple:
      if (result.kind() == K::Coll) {
        tuple(row, result.coll(), binding.targets, out);
        return {};
      }
      break;
    case Binding::Kind::Coll:
      if (result.kind() == K::Coll && binding.targets.size() == 1) {
        const BindTarget& t = binding.targets[0];
        if (t.is_blank()) {
          // With no variable to set, the collection is an existence test: three elements still
          // give one row, an empty one gives none.
          if (!result.coll().empty()) out.add_copy(row);
        } else {
          for (const Value& v : result.coll()) scalar(row, *t.var, v, out);
        }
        return {};
      }
      break;
    case Binding::Kind::Rel:
      if (result.kind() == K::Rel) {
        // Each tuple extends the same original row, so values set for one do not constrain the
        // next.
        for (const auto& t : result.rel()) tuple(row, t, binding.targets, out);
        return {};
      }
      break;
  }
  // Reached when form and kind do not fit, before anything was appended to `out`.
  return tolvek_core::Err{QueryError::Type("binding form does not fit result " + result.debug())};
}

}  // namespace tolvek_query::exec
