// The arithmetic built-ins. Integer overflow is detected with the compiler's
// checked operations and reported as "{name} overflowed"; the two operations
// the hardware traps on (INT64_MIN / -1 and INT64_MIN % -1) are answered
// before any division is attempted.

#include <bit>
#include <cstdint>
#include <limits>

#include "query/builtins/internal.h"

namespace tolvek_query::builtins::impl {

namespace {

using tolvek_core::Err;

QueryError overflowed(std::string_view name) { return QueryError::Type(std::string(name) + " overflowed"); }

QueryError division_by_zero() { return QueryError::Type("division by zero"); }

// The one int64_t whose negation does not fit, so division by -1 and abs test for it first.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// True when the result fits. On overflow the wrapped value is still written to out, so out may be
// used only after true. The operands are copies, so out may point at the variable passed as a.
bool checked(char op, int64_t a, int64_t b, int64_t* out) {
  switch (op) {
    case '+':
      return !__builtin_add_overflow(a, b, out);
    case '-':
      return !__builtin_sub_overflow(a, b, out);
    default:
      return !__builtin_mul_overflow(a, b, out);
  }
}

// Doubles have no overflow check: a result too large becomes infinity instead of an error.
double apply(char op, double a, double b) {
  switch (op) {
    case '+':
      return a + b;
    case '-':
      return a - b;
    default:
      return a * b;
  }
}

}  // namespace

}  // namespace tolvek_query::builtins::impl

namespace tolvek_query::builtins {

// Starts from the first argument and folds in the rest, staying in longs until a double appears.
// For (+ 1 2 0.5) the long total is 3, then becomes 3.0, and the result is 3.5. A single argument
// comes back unchanged.
QResult<CallResult> fold_numeric(std::string_view name, char op, std::span<const Value> args) {
  using impl::apply;
  using impl::checked;
  if (args.empty()) return tolvek_core::Err{arity_error(name)};
  // Narrower than as_num: instants and refs are rejected here, though "/" accepts them.
  const auto is_number = [](const Value& v) {
    return v.kind() == Value::Kind::Long || v.kind() == Value::Kind::Double;
  };
  if (!is_number(args[0])) return tolvek_core::Err{type_error(name, args)};
  bool is_long = args[0].kind() == Value::Kind::Long;
  int64_t acc_long = is_long ? args[0].as_long() : 0;
  double acc_double = is_long ? 0 : args[0].as_double().value();
  for (size_t i = 1; i < args.size(); ++i) {
    const Value& v = args[i];
    if (!is_number(v)) return tolvek_core::Err{type_error(name, args)};
    if (is_long && v.kind() == Value::Kind::Long) {
      // Arguments are checked as they are reached, so an overflow here is reported even if a later
      // argument has the wrong kind.
      if (!checked(op, acc_long, v.as_long(), &acc_long)) return tolvek_core::Err{impl::overflowed(name)};
      continue;
    }
    // The switch to double happens once and is never undone, so order matters: INT64_MAX + 1 + 0.5
    // overflows, while 0.5 + INT64_MAX + 1 is summed in doubles.
    if (is_long) {
      acc_double = static_cast<double>(acc_long);
      is_long = false;
    }
    const double x = v.kind() == Value::Kind::Long ? static_cast<double>(v.as_long()) : v.as_double().value();
    acc_double = apply(op, acc_double, x);
  }
  return CallResult::Scalar(is_long ? Value::Long(acc_long) : Value::Double(acc_double));
}

}  // namespace tolvek_query::builtins

namespace tolvek_query::builtins::impl {

QResult<CallResult> arithmetic(std::string_view name, Args args) {
  if (name == "-" && args.size() == 1) {
    // Negation is 0 - x, so errors quote the argument list with the 0.
    const Value pair[2] = {Value::Long(0), args[0]};
    return fold_numeric(name, '-', pair);
  }
  // The names sent here are one character long, so the first character is the operator. An empty
  // list for "-" also comes this way and gets the Arity error.
  return fold_numeric(name, name[0], args);
}

QResult<CallResult> divide(std::string_view name, Args args) {
  if (args.size() != 2) return Err{arity_error(name)};
  if (args[0].kind() == Value::Kind::Long && args[1].kind() == Value::Kind::Long) {
    const int64_t a = args[0].as_long();
    const int64_t b = args[1].as_long();
    // Only a pair of longs reports a zero divisor; with a double involved, 1 / 0.0 gives infinity.
    if (b == 0) return Err{division_by_zero()};
    if (a == kMin && b == -1) return Err{overflowed(name)};
    // An exact quotient stays a long, so 6 / 3 is 2. Otherwise control falls through to the double
    // division, and 7 / 2 is 3.5.
    if (a % b == 0) return CallResult::Scalar(Value::Long(a / b));
  }
  const Num x = as_num(args[0]);
  const Num y = as_num(args[1]);
  if (x.kind == Num::Kind::NotNumber || y.kind == Num::Kind::NotNumber) return Err{type_error(name, args)};
  const double fx = x.kind == Num::Kind::Int ? static_cast<double>(x.i) : x.f;
  const double fy = y.kind == Num::Kind::Int ? static_cast<double>(y.i) : y.f;
  return CallResult::Scalar(Value::Double(fx / fy));
}

// For -7 and 2, "quot" gives -3, "rem" gives -1 and "mod" gives -1 + 2 = 1. For -7 and -3, "mod"
// gives -1 + 3 = 2, so it is not negative even when the divisor is.
QResult<CallResult> integer_division(std::string_view name, Args args) {
  TOLVEK_TRY(const auto operands, two_longs(name, args));
  const auto [a, b] = operands;
  if (b == 0) return Err{division_by_zero()};
  if (a == kMin && b == -1) return Err{overflowed(name)};
  if (name == "quot") return CallResult::Scalar(Value::Long(a / b));
  const int64_t r = a % b;  // sign of the dividend
  if (name == "rem" || r >= 0) return CallResult::Scalar(Value::Long(r));
  // Euclidean: shift into [0, |b|). |r| < |b|, so r + |b| fits even for
  // b = INT64_MIN, where |b| itself does not.
  return CallResult::Scalar(Value::Long(b > 0 ? r + b : r - b));
}

QResult<CallResult> step(std::string_view name, Args args) {
  TOLVEK_TRY(const int64_t n, one_long(name, args));
  int64_t out;
  // Fails only at the ends of the range: "inc" of INT64_MAX and "dec" of INT64_MIN.
  if (!checked(name == "inc" ? '+' : '-', n, 1, &out)) return Err{overflowed(name)};
  return CallResult::Scalar(Value::Long(out));
}

QResult<CallResult> absolute(std::string_view name, Args args) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::Long) {
    const int64_t n = args[0].as_long();
    if (n == kMin) return Err{overflowed(name)};
    return CallResult::Scalar(Value::Long(n < 0 ? -n : n));
  }
  if (args.size() == 1 && args[0].kind() == Value::Kind::Double) {
    // Clearing the sign bit turns -2.5 into 2.5 and -0.0 into 0.0, which a test for n < 0 would
    // miss.
    const uint64_t bits = args[0].as_double().bits() & ~tolvek_core::TotalF64::SIGN_BIT;
    return CallResult::Scalar(Value::Double(tolvek_core::TotalF64::from_bits(bits)));
  }
  return Err{type_error(name, args)};  // also for a wrong count
}

QResult<CallResult> long_predicate(std::string_view name, Args args) {
  TOLVEK_TRY(const int64_t n, one_long(name, args));
  bool answer;
  if (name == "zero?") {
    answer = n == 0;
  } else if (name == "odd?") {
    // The remainder takes the sign of n, so -3 % 2 is -1; a test for == 1 would miss negative odd
    // numbers.
    answer = n % 2 != 0;
  } else if (name == "even?") {
    answer = n % 2 == 0;
  } else if (name == "pos?") {
    answer = n > 0;
  } else {
    // Serves "neg?", and would also catch a new name mapped here without its own branch.
    answer = n < 0;
  }
  return CallResult::Test(answer);
}

}  // namespace tolvek_query::builtins::impl
