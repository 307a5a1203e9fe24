// The comparison built-ins: = == != not= < > <= >= min max.
//
// The tests themselves (= != < > <= >=) are written once over an argument
// accessor, so the dispatch table's span of values and the executor's
// span of pointers into a row (compare_test) share one implementation.

#include "query/builtins/internal.h"

namespace tolvek_query::builtins {

namespace {

// Argument i of a call, whichever way the caller holds the arguments.
inline const Value& arg_at(std::span<const Value> args, size_t i) { return args[i]; }
inline const Value& arg_at(std::span<const Value* const> args, size_t i) { return *args[i]; }

template <class A>
bool any_sealed(A args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (arg_at(args, i).kind() == Value::Kind::Sealed) return true;
  }
  return false;
}

// True when every adjacent pair compares equal; a pair that cannot be
// compared counts as unequal.
template <class A>
bool all_equal(A args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const auto c = compare(arg_at(args, i - 1), arg_at(args, i));
    if (!c.ok() || *c != 0) return false;
  }
  return true;
}

// A sealed argument makes equality unknowable: answer false rather than
// leak whether two hidden values match (also for a single argument).
template <class A>
bool equal_test(A args) {
  return !any_sealed(args) && all_equal(args);
}

template <class A>
bool not_equal_test(A args) {
  return !any_sealed(args) && args.size() >= 2 && !all_equal(args);
}

template <class A>
QResult<bool> ordered_test(Comparison op, A args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const auto c = compare(arg_at(args, i - 1), arg_at(args, i));
    if (!c.ok()) {
      if (c.error().kind() == QueryError::Kind::ProtectionClassLocked) return false;
      return tolvek_core::Err{c.error()};
    }
    bool holds;
    switch (op) {
      case Comparison::Less:
        holds = *c < 0;
        break;
      case Comparison::Greater:
        holds = *c > 0;
        break;
      case Comparison::LessEqual:
        holds = *c <= 0;
        break;
      default:
        holds = *c >= 0;
        break;
    }
    if (!holds) return false;
  }
  return true;
}

template <class A>
QResult<bool> run_test(Comparison op, A args) {
  switch (op) {
    case Comparison::Equal:
      return equal_test(args);
    case Comparison::NotEqual:
      return not_equal_test(args);
    default:
      return ordered_test(op, args);
  }
}

QResult<CallResult> as_call_result(QResult<bool> r) {
  if (!r.ok()) return tolvek_core::Err{std::move(r).error()};
  return CallResult::Test(*r);
}

}  // namespace

std::optional<Comparison> comparison(std::string_view name) {
  if (name == "=" || name == "==") return Comparison::Equal;
  if (name == "!=" || name == "not=") return Comparison::NotEqual;
  if (name == "<") return Comparison::Less;
  if (name == ">") return Comparison::Greater;
  if (name == "<=") return Comparison::LessEqual;
  if (name == ">=") return Comparison::GreaterEqual;
  return std::nullopt;
}

QResult<bool> compare_test(Comparison op, std::span<const Value* const> args) { return run_test(op, args); }

namespace impl {

QResult<CallResult> equal(std::string_view, Args args) { return CallResult::Test(equal_test(args)); }

QResult<CallResult> not_equal(std::string_view, Args args) { return CallResult::Test(not_equal_test(args)); }

QResult<CallResult> ordered(std::string_view name, Args args) {
  return as_call_result(ordered_test(*comparison(name), args));
}

QResult<CallResult> extremum(std::string_view name, Args args) {
  if (args.empty()) return tolvek_core::Err{arity_error(name)};
  for (const Value& v : args) {
    if (v.kind() == Value::Kind::Sealed)
      return tolvek_core::Err{QueryError::ProtectionClassLocked(v.sealed_class())};
  }
  const bool want_min = name == "min";
  size_t best = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    TOLVEK_TRY(const std::weak_ordering c, compare(args[i], args[best]));
    if (want_min ? c < 0 : c > 0) best = i;  // ties keep the earliest
  }
  return CallResult::Scalar(args[best]);
}

}  // namespace impl
}  // namespace tolvek_query::builtins
