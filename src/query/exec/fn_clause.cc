/*
 * Evaluates function clauses over binding rows: arguments are gathered per row, the function is
 * called, and its result is bound to that row to produce output. eval_fn_rows is the way in; it
 * hands ground and get-else to their own evaluators, since one needs its constant unconverted and
 * the other reads the database. Constants are converted once ahead of the row loop where every row
 * needs them, and the first error ends the whole clause.
 */
#include "query/exec/fn_clause.h"

#include <type_traits>

#include "query/builtins/builtins.h"
#include "query/edn_names.h"
#include "query/exec/bind.h"
#include "query/exec/match.h"

namespace tolvek_query::exec {

using tolvek_core::Err;

// A constant that does not convert leaves its slot empty rather than failing here, so the error
// appears only when a row is filled. Without a database every constant stays empty. Slots exist
// for variables too, which keeps indices aligned with the arguments.
CallArgs::CallArgs(std::span<const Term> args, const tolvek_db::Db* db, boundary::UnknownKeywords* unknown)
    : args_(args), consts_(args.size()) {
  if (!db) return;
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i].is_const()) consts_[i] = boundary::edn_to_value(db, args[i].value, unknown);
}

// One body serves both forms: with pointers as Out it lends values from the row and from consts_,
// so the result must not outlive either; otherwise it copies them. After an error, out holds only
// the arguments before the failing one.
template <typename Out>
QResult<void> CallArgs::fill_any(RowRef row, std::vector<Out>& out) const {
  // Clearing keeps the capacity, so a caller passing the same vector for each row avoids repeated
  // allocation.
  out.clear();
  for (size_t i = 0; i < args_.size(); ++i) {
    const Term& t = args_[i];
    if (t.is_var()) {
      const Value* v = row.get(t.var.slot);
      if (!v) return Err{QueryError::Unbound(t.var.name)};
      if constexpr (std::is_pointer_v<Out>) {
        out.push_back(v);
      } else {
        out.push_back(*v);
      }
    } else if (t.is_blank()) {
      return Err{QueryError::Parse("call arguments cannot be _")};
    } else {
      if (!consts_[i]) return Err{QueryError::Type("bad call argument " + t.value.display())};
      if constexpr (std::is_pointer_v<Out>) {
        out.push_back(&*consts_[i]);
      } else {
        out.push_back(*consts_[i]);
      }
    }
  }
  return {};
}

QResult<void> CallArgs::fill(RowRef row, std::vector<Value>& out) const { return fill_any(row, out); }
QResult<void> CallArgs::fill_refs(RowRef row, std::vector<const Value*>& out) const {
  return fill_any(row, out);
}

// Built-in names never reach the hook, so it cannot replace them. An empty answer from the hook
// falls through to the built-ins, which then settle what an unknown name means.
QResult<CallResult> call_function(const ExecCtx& ctx, std::string_view name, std::span<const Value> args) {
  if (ctx.functions && !builtins::is_native(name)) {
    if (auto answer = ctx.functions->call(name, args)) return std::move(*answer);
  }
  return builtins::call(name, args);
}

namespace {

// The binding's kind, not the constant's form, decides how the constant is read. Given [1 2], a
// tuple or collection binding yields the values 1 and 2, while a relation binding fails because 1
// is not itself a sequence; [[1 2]] yields one row.
QResult<CallResult> ground_result(const tolvek_db::Db* db, const Edn& c, Binding::Kind kind,
                                  boundary::UnknownKeywords* unknown) {
  auto convert = [&](const Edn& e) -> QResult<Value> {
    if (auto v = boundary::edn_to_value(db, e, unknown)) return std::move(*v);
    return Err{QueryError::Type("cannot ground " + e.display())};
  };
  switch (kind) {
    case Binding::Kind::Scalar: {
      TOLVEK_TRY(auto v, convert(c));
      return CallResult::Scalar(std::move(v));
    }
    case Binding::Kind::Tuple:
    // Both kinds produce a Coll result; the difference between them is left to bind_result, which
    // also receives the binding.
    case Binding::Kind::Coll: {
      if (!ast::is_seq(c)) return Err{QueryError::Type("cannot ground " + c.display())};
      std::vector<Value> vs;
      for (const Edn& e : c.items()) {
        TOLVEK_TRY(auto v, convert(e));
        vs.push_back(std::move(v));
      }
      return CallResult::Coll(std::move(vs));
    }
    case Binding::Kind::Rel: {
      if (!ast::is_seq(c)) return Err{QueryError::Type("cannot ground " + c.display())};
      std::vector<std::vector<Value>> rows;
      for (const Edn& t : c.items()) {
        if (!ast::is_seq(t)) return Err{QueryError::Type("ground relation requires tuples")};
        std::vector<Value> vs;
        for (const Edn& e : t.items()) {
          TOLVEK_TRY(auto v, convert(e));
          vs.push_back(std::move(v));
        }
        rows.push_back(std::move(vs));
      }
      return CallResult::Rel(std::move(rows));
    }
  }
  return Err{QueryError::Type("cannot ground " + c.display())};
}

QResult<RowSet> eval_get_else(ExecCtx& ctx, const Clause::Fn& clause, const RowSet& rows) {
  TOLVEK_TRY(auto dbargs, db_context_args(ctx, clause.args));
  auto [db, args] = dbargs;
  // The count is taken after db_context_args has separated the source, leaving entity, attribute
  // and default.
  if (args.size() != 3)
    return Err{QueryError::Arity("get-else takes a source, entity, attribute, and default")};
  // Resolved once before the loop, so an attribute that fails to resolve is an error even when
  // there are no rows.
  TOLVEK_TRY(const uint64_t attr, attr_const(db->idents(), args[1]));
  const tolvek_core::Attribute* attr_def = db->schema().get(EntityId(attr));
  const Term& def = args[2];
  RowSet out(rows.width());
  for (size_t i = 0; i < rows.size(); ++i) {
    const RowRef row = rows[i];
    TOLVEK_TRY(auto e, entity_arg(*db, row, args[0], &ctx.unknown_keywords));
    std::optional<Value> value;
    // An entity argument that yields no entity is treated like a missing value and takes the
    // default.
    if (e) {
      auto vs = db->values(*e, EntityId(attr));
      // Only the first value is used, so an attribute with several values still gives one result
      // per row.
      if (!vs.empty()) value = std::move(vs.front());
    }
    // The default is examined only for rows that lack a value, so an unbound variable, a blank or
    // a bad constant there goes unreported while every row has one.
    if (!value) {
      if (def.is_var()) {
        const Value* v = row.get(def.var.slot);
        if (!v) return Err{QueryError::Unbound(def.var.name)};
        value = *v;
      } else if (def.is_blank()) {
        return Err{QueryError::Parse("get-else default cannot be _")};
      } else {
        value = boundary::edn_to_value(db, def.value, &ctx.unknown_keywords);
        if (!value) return Err{QueryError::Type("bad get-else default " + def.value.display())};
        // Only constant defaults are coerced to the attribute's type; a variable's value is used
        // as bound. The schema may have no definition for the attribute, in which case the
        // constant stays as converted.
        if (attr_def) value = coerce_for_type(*value, attr_def->value_type);
      }
    }
    TOLVEK_CHECK(bind_result(row, clause.binding, CallResult::Scalar(std::move(*value)), out));
  }
  return out;
}

QResult<RowSet> eval_ground(ExecCtx& ctx, const Clause::Fn& clause, const RowSet& rows) {
  const tolvek_db::Db* db = ctx.default_db();
  if (!db) return Err{QueryError::UnknownSource("$")};
  if (clause.args.size() != 1 || !clause.args[0].is_const())
    return Err{QueryError::Arity("ground takes one constant")};
  // Converted before the loop, so a bad constant fails even over no rows, unlike the arguments of
  // ordinary functions.
  TOLVEK_TRY(CallResult result,
             ground_result(db, clause.args[0].value, clause.binding.kind, &ctx.unknown_keywords));
  RowSet out(rows.width());
  // The result is passed without a move because each further row binds the same one.
  for (size_t i = 0; i < rows.size(); ++i) TOLVEK_CHECK(bind_result(rows[i], clause.binding, result, out));
  return out;
}

}  // namespace

QResult<RowSet> eval_fn_rows(ExecCtx& ctx, const Clause::Fn& clause, const RowSet& rows) {
  if (clause.name == "ground") return eval_ground(ctx, clause, rows);
  if (clause.name == "get-else") return eval_get_else(ctx, clause, rows);
  RowSet out(rows.width());
  // With no rows the function is never called and its constants are never converted, so neither
  // can raise an error.
  if (rows.empty()) return out;
  const CallArgs args(clause.args, ctx.default_db(), &ctx.unknown_keywords);
  std::vector<Value> values;
  for (size_t i = 0; i < rows.size(); ++i) {
    const RowRef row = rows[i];
    TOLVEK_CHECK(args.fill(row, values));
    TOLVEK_TRY(CallResult result, call_function(ctx, clause.name, values));
    // A predicate used with a binding becomes a plain boolean, so a false outcome is bound as a
    // value like any other scalar.
    if (result.kind() == CallResult::Kind::Test) result = CallResult::Scalar(Value::Bool(result.test()));
    TOLVEK_CHECK(bind_result(row, clause.binding, std::move(result), out));
  }
  return out;
}

}  // namespace tolvek_query::exec
