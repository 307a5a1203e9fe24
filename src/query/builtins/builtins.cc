/*
 * Maps a built-in's name to its implementation through one hash table and forwards the name and
 * arguments unchanged. The helpers after it turn a wrong argument count or kind into an error, and
 * the implementations call them before reading a value. The ordering of two values first maps both
 * through as_num, then falls back to the order within one kind when they are not both numeric.
 */
#include "query/builtins/builtins.h"

#include <unordered_map>

#include "query/builtins/internal.h"

namespace tolvek_query::builtins {

namespace {

using impl::Args;

// The name picks the boolean to match, so "false?" compares with Bool(false). A wrong argument
// count answers false here, where identity reports an Arity error.
QResult<CallResult> truth(std::string_view name, Args args) {
  if (args.size() != 1) return CallResult::Test(false);
  return CallResult::Test(args[0] == Value::Bool(name == "true?"));
}

QResult<CallResult> identity(std::string_view name, Args args) {
  if (args.size() != 1) return tolvek_core::Err{arity_error(name)};
  return CallResult::Scalar(args[0]);
}

// Built on the first call and never deleted, so it stays usable while other statics are destroyed
// at exit. Keys are views of string literals, which outlive the map; a key viewing a temporary
// string would dangle.
const std::unordered_map<std::string_view, impl::Fn>& table() {
  static const auto* t = new std::unordered_map<std::string_view, impl::Fn>{
      {"=", impl::equal},
      {"==", impl::equal},
      {"!=", impl::not_equal},
      {"not=", impl::not_equal},
      {"<", impl::ordered},
      {">", impl::ordered},
      {"<=", impl::ordered},
      {">=", impl::ordered},
      {"+", impl::arithmetic},
      {"-", impl::arithmetic},
      {"*", impl::arithmetic},
      {"/", impl::divide},
      {"quot", impl::integer_division},
      {"rem", impl::integer_division},
      {"mod", impl::integer_division},
      {"inc", impl::step},
      {"dec", impl::step},
      {"abs", impl::absolute},
      {"min", impl::extremum},
      {"max", impl::extremum},
      {"zero?", impl::long_predicate},
      {"odd?", impl::long_predicate},
      {"even?", impl::long_predicate},
      {"pos?", impl::long_predicate},
      {"neg?", impl::long_predicate},
      {"true?", truth},
      {"false?", truth},
      {"identity", identity},
      {"str", impl::str},
      {"count", impl::count},
      {"subs", impl::subs},
      {"upper-case", impl::change_case},
      {"lower-case", impl::change_case},
      {"includes?", impl::text_predicate},
      {"starts-with?", impl::text_predicate},
      {"ends-with?", impl::text_predicate},
  };
  return *t;
}

}  // namespace

QResult<CallResult> call(std::string_view name, std::span<const Value> args) {
  const auto& t = table();
  const auto it = t.find(name);
  if (it == t.end()) {
    return tolvek_core::Err{QueryError::Unsupported("unknown function or predicate " + std::string(name))};
  }
  // The name goes along because shared implementations branch on it: "quot", "rem" and "mod" all
  // reach integer_division. The argument count is left to the implementation.
  return it->second(name, args);
}

// Uses the same table as call, so the two cannot disagree about a name.
bool is_native(std::string_view name) { return table().contains(name); }

std::string argument_list_text(std::span<const Value> args) { return tolvek_core::debug(args); }

QueryError type_error(std::string_view name, std::span<const Value> args) {
  return QueryError::Type(std::string(name) + " cannot be applied to " + argument_list_text(args));
}

QueryError arity_error(std::string_view name) {
  return QueryError::Arity("wrong number of arguments to " + std::string(name));
}

// A missing argument gives a Type error, not Arity, so a caller that wants Arity must check the
// count first. The result is a view and owns no text.
QResult<std::string_view> string_arg(std::string_view name, std::span<const Value> args, size_t i) {
  if (i >= args.size() || args[i].kind() != Value::Kind::Str) return tolvek_core::Err{type_error(name, args)};
  return args[i].as_str();
}

// Too few arguments is also a Type error, and arguments after the second are not looked at.
QResult<int64_t> long_arg(std::string_view name, std::span<const Value> args) {
  if (args.size() < 2 || args[1].kind() != Value::Kind::Long) return tolvek_core::Err{type_error(name, args)};
  return args[1].as_long();
}

// The count is checked before the kind, so two strings report Arity, not Type.
QResult<int64_t> one_long(std::string_view name, std::span<const Value> args) {
  if (args.size() != 1) return tolvek_core::Err{arity_error(name)};
  if (args[0].kind() != Value::Kind::Long) return tolvek_core::Err{type_error(name, args)};
  return args[0].as_long();
}

QResult<std::pair<int64_t, int64_t>> two_longs(std::string_view name, std::span<const Value> args) {
  if (args.size() != 2) return tolvek_core::Err{arity_error(name)};
  if (args[0].kind() != Value::Kind::Long || args[1].kind() != Value::Kind::Long) {
    return tolvek_core::Err{type_error(name, args)};
  }
  return std::pair{args[0].as_long(), args[1].as_long()};
}

Num as_num(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Long:
      return {Num::Kind::Int, v.as_long()};
    case Value::Kind::Instant:
      return {Num::Kind::Int, v.as_instant()};
    case Value::Kind::Ref:
      // A ref with its top bit set would turn negative as int64_t and sort below the small refs,
      // so it counts as no number.
      if (v.as_ref().raw() >> 63 == 0) return {Num::Kind::Int, static_cast<int64_t>(v.as_ref().raw())};
      return {Num::Kind::NotNumber};
    case Value::Kind::Double:
      return {Num::Kind::Float, 0, v.as_double().value()};
    default:
      return {Num::Kind::NotNumber};
  }
}

QResult<std::weak_ordering> compare(const Value& a, const Value& b) {
  // Sealed operands are turned away before either value is converted, compared or printed in the
  // error at the end.
  if (a.kind() == Value::Kind::Sealed)
    return tolvek_core::Err{QueryError::ProtectionClassLocked(a.sealed_class())};
  if (b.kind() == Value::Kind::Sealed)
    return tolvek_core::Err{QueryError::ProtectionClassLocked(b.sealed_class())};
  const Num x = as_num(a);
  const Num y = as_num(b);
  if (x.kind != Num::Kind::NotNumber && y.kind != Num::Kind::NotNumber) {
    // Two integers are compared exactly. Through doubles, 2^53+1 and 2^53 would tie.
    if (x.kind == Num::Kind::Int && y.kind == Num::Kind::Int) return std::weak_ordering(x.i <=> y.i);
    // At least one float: compare as doubles by the total-order key; an
    // integer becomes its nearest double.
    const double fx = x.kind == Num::Kind::Int ? static_cast<double>(x.i) : x.f;
    const double fy = y.kind == Num::Kind::Int ? static_cast<double>(y.i) : y.f;
    // A plain double comparison has no answer for NaN; the total-order key gives one for every
    // pair, as weak_ordering needs.
    return std::weak_ordering(tolvek_core::TotalF64(fx) <=> tolvek_core::TotalF64(fy));
  }
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case Value::Kind::Bool:
      case Value::Kind::Uuid:
      case Value::Kind::Keyword:
      case Value::Kind::Str:
      case Value::Kind::Bytes:
        return std::weak_ordering(a <=> b);  // the natural value order within one variant
      // Two refs get here when at least one is 2^63 or above, and end in the error below.
      default:
        break;
    }
  }
  return tolvek_core::Err{QueryError::Type("cannot compare " + a.debug() + " with " + b.debug())};
}

}  // namespace tolvek_query::builtins
