#include "query/exec/bind.h"

#include <span>

#include "query/exec/match.h"

namespace tolvek_query::exec {

namespace {

// Binds `slot` to `v` in `row`: true when it was unbound (now bound) or
// already bound to a matching value.
bool bind_one(Row& row, uint32_t slot, const Value& v) {
  if (const Value* bound = row.get(slot)) return value_match(*bound, v);
  row.set(slot, v);
  return true;
}

void scalar(const Row& row, const ast::Variable& var, const Value& v, std::vector<Row>& out) {
  if (const Value* bound = row.get(var.slot)) {
    if (value_match(*bound, v)) out.push_back(row);
    return;
  }
  Row r = row;
  r.set(var.slot, v);
  out.push_back(std::move(r));
}

void tuple(const Row& row, std::span<const Value> values, const std::vector<BindTarget>& targets,
           std::vector<Row>& out) {
  if (values.size() != targets.size()) return;
  Row r = row;
  for (size_t i = 0; i < values.size(); ++i) {
    if (targets[i].is_blank()) continue;
    if (!bind_one(r, targets[i].var->slot, values[i])) return;
  }
  out.push_back(std::move(r));
}

void append(std::vector<Row>& out, const Row& row) { out.push_back(row); }
void append(RowSet& out, RowRef row) { out.add_copy(row); }

// The same over a row set: the extended rows are appended to `out`, a
// row that does not unify is dropped again.
void scalar(RowRef row, const ast::Variable& var, const Value& v, RowSet& out) {
  if (const Value* bound = row.get(var.slot)) {
    if (value_match(*bound, v)) out.add_copy(row);
    return;
  }
  out.add_copy(row);
  out.set(out.size() - 1, var.slot, v);
}

void tuple(RowRef row, std::span<const Value> values, const std::vector<BindTarget>& targets, RowSet& out) {
  if (values.size() != targets.size()) return;
  out.add_copy(row);
  const size_t k = out.size() - 1;
  for (size_t i = 0; i < values.size(); ++i) {
    if (targets[i].is_blank()) continue;
    const uint32_t slot = targets[i].var->slot;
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

// bind_result over either kind of row and output.
template <typename R, typename Out>
QResult<void> bind_any(const R& row, const Binding& binding, CallResult result, Out& out) {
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
          if (!result.coll().empty()) append(out, row);
        } else {
          for (const Value& v : result.coll()) scalar(row, *t.var, v, out);
        }
        return {};
      }
      break;
    case Binding::Kind::Rel:
      if (result.kind() == K::Rel) {
        for (const auto& t : result.rel()) tuple(row, t, binding.targets, out);
        return {};
      }
      break;
  }
  return tolvek_core::Err{QueryError::Type("binding form does not fit result " + result.debug())};
}

}  // namespace

QResult<void> bind_result(RowRef row, const Binding& binding, CallResult result, RowSet& out) {
  return bind_any(row, binding, std::move(result), out);
}

QResult<void> bind_result(const Row& row, const Binding& binding, CallResult result, std::vector<Row>& out) {
  return bind_any(row, binding, std::move(result), out);
}

}  // namespace tolvek_query::exec
