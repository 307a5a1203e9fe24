// builtins: the query engine's 36 native predicates and functions.
//
// Predicate and function clauses resolve their arguments to database values
// and call `call` with the function's name. Built-ins see only values: they
// never read the database, keywords arrive as interned ids, and sealed
// values are compared or printed only as the rules of each function allow.
// Every failure is a QueryError (Arity, Type, Unsupported or
// ProtectionClassLocked); 64-bit integer overflow is always reported, never
// wrapped.
//
// Pure functions with no state; safe to call from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/value.h"
#include "query/builtins/call_result.h"
#include "query/error.h"

namespace tolvek_query::builtins {

using tolvek_core::Value;

// Runs the built-in `name`. Unknown names: Unsupported
// "unknown function or predicate {name}".
QResult<CallResult> call(std::string_view name, std::span<const Value> args);

// True exactly for the 36 built-in names.
bool is_native(std::string_view name);

// The comparison built-ins as a test a caller can resolve once per clause
// and then run per row over borrowed values, without building an argument
// vector or a CallResult: compare_test(comparison(name), args) answers
// exactly what call(name, args) answers as its Test (same errors).
enum class Comparison : uint8_t { Equal, NotEqual, Less, Greater, LessEqual, GreaterEqual };
// The test behind `name` (= == != not= < > <= >=); none for other names.
std::optional<Comparison> comparison(std::string_view name);
QResult<bool> compare_test(Comparison op, std::span<const Value* const> args);

// The numeric-aware ordering of the comparison built-ins, "min", "max" and
// the sorting aggregates. Longs, instants and refs below 2^63 are integers;
// doubles are floats ordered by their total-order key; an integer meets a
// float through its nearest double. Otherwise both must be booleans, UUIDs,
// keywords (by id), strings or byte strings. A sealed operand fails with
// ProtectionClassLocked (a's class first); other pairs with Type
// "cannot compare {a:?} with {b:?}".
//
// NOT a strict weak order across kinds: 2^53+1 equals 2^53.0 equals 2^53,
// yet 2^53+1 > 2^53. Sort with stable_merge_sort, never std::sort.
QResult<std::weak_ordering> compare(const Value& a, const Value& b);

// The text form "str" writes: 1.0 -> "1", keyword id 17 -> ":kw17",
// bytes -> "[0a, ff]", sealed -> "#tolvek/redacted".
std::string value_to_display(const Value& v);

// ---- argument checks shared by the built-ins ----

// "[" the debug forms separated by ", " "]".
std::string argument_list_text(std::span<const Value> args);
// Type "{name} cannot be applied to {argument list}".
QueryError type_error(std::string_view name, std::span<const Value> args);
// Arity "wrong number of arguments to {name}".
QueryError arity_error(std::string_view name);

// Argument i must be a string; returns its text.
QResult<std::string_view> string_arg(std::string_view name, std::span<const Value> args, size_t i);
// The second argument must be a long.
QResult<int64_t> long_arg(std::string_view name, std::span<const Value> args);
// Exactly one argument (else Arity), a long (else Type).
QResult<int64_t> one_long(std::string_view name, std::span<const Value> args);
// Exactly two arguments (else Arity), both longs (else Type).
QResult<std::pair<int64_t, int64_t>> two_longs(std::string_view name, std::span<const Value> args);

// A value as "/" sees it.
struct Num {
  enum class Kind : uint8_t { Int, Float, NotNumber };
  Kind kind;
  int64_t i = 0;
  double f = 0;
};
Num as_num(const Value& v);

// The overflow-checked left fold of "+", "-" and "*" (`op` is '+', '-' or
// '*'; `name` names the function in errors).
QResult<CallResult> fold_numeric(std::string_view name, char op, std::span<const Value> args);

}  // namespace tolvek_query::builtins
