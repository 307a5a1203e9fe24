// The comparison built-ins: = == != not= < > <= >= min max.

#include "query/builtins_internal.h"

namespace tolvek_query::builtins::impl {

namespace {

bool any_sealed(Args args) {
  for (const Value& v : args) {
    if (v.kind() == Value::Kind::Sealed) return true;
  }
  return false;
}

// True when every adjacent pair compares equal; a pair that cannot be
// compared counts as unequal.
bool all_equal(Args args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const auto c = compare(args[i - 1], args[i]);
    if (!c.ok() || *c != 0) return false;
  }
  return true;
}

}  // namespace

// A sealed argument makes equality unknowable: answer false rather than
// leak whether two hidden values match (also for a single argument).
QResult<CallResult> equal(std::string_view, Args args) {
  if (any_sealed(args)) return CallResult::Test(false);
  return CallResult::Test(all_equal(args));
}

QResult<CallResult> not_equal(std::string_view, Args args) {
  if (any_sealed(args) || args.size() < 2) return CallResult::Test(false);
  return CallResult::Test(!all_equal(args));
}

QResult<CallResult> ordered(std::string_view name, Args args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const auto c = compare(args[i - 1], args[i]);
    if (!c.ok()) {
      if (c.error().kind() == QueryError::Kind::ProtectionClassLocked) return CallResult::Test(false);
      return tolvek_core::Err{c.error()};
    }
    bool holds;
    if (name == "<") {
      holds = *c < 0;
    } else if (name == ">") {
      holds = *c > 0;
    } else if (name == "<=") {
      holds = *c <= 0;
    } else {
      holds = *c >= 0;
    }
    if (!holds) return CallResult::Test(false);
  }
  return CallResult::Test(true);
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

}  // namespace tolvek_query::builtins::impl
