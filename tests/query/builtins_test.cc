/*
 * Pins down the results and error texts of the built-in query functions and predicates. In the
 * table tests check() passes each row to run(), which calls a built-in by name and flattens its
 * result or error into one string, so a row fixes value, type and wording together. Predicates are
 * expected to give Test(...) and functions Scalar(...). Comparison, display text, name lookup and
 * result forms are also tested directly, and integer arithmetic at the ends of the long range is
 * checked against 128-bit results.
 */
#include "query/builtins/builtins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tolvek_query::builtins {
namespace {

using tolvek_core::EntityId;
using tolvek_core::Sealed;
using tolvek_core::SharedBytes;
using tolvek_core::ValueType;

// Has no positive counterpart: its negation is 2^63, one more than kMax. Most of the overflow rows
// below come from this.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

Value L(int64_t n) { return Value::Long(n); }
Value D(double d) { return Value::Double(d); }
Value S(std::string_view s) { return Value::Str(s); }
Value B(bool b) { return Value::Bool(b); }
// Makes a sealed string of the given class. Only the class varies; the two body bytes are both
// 120, as the identity row shows.
Value Locked(uint64_t cls) {
  return Value::Sealed(
      Sealed{EntityId(cls), 1, ValueType::Str, SharedBytes::copy_of(std::string_view("xx"))});
}

// "ok: " and the result's debug form, or "err: " and the error's text.
std::string run(std::string_view name, std::vector<Value> args) {
  const auto r = call(name, args);
  // Both outcomes become text, so a table row can expect an error in the same column as a result.
  return r.ok() ? "ok: " + r->debug() : "err: " + r.error().display();
}

struct Case {
  const char* name;
  std::vector<Value> args;
  std::string expected;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The name and arguments are added to the message since all rows share this line; a failed row
    // does not stop the later ones.
    EXPECT_EQ(run(c.name, c.args), c.expected) << c.name << " " << tolvek_core::debug(c.args);
  }
}

// Equality compares longs, doubles, instants and references as numbers, so 1 equals 1.0, yet
// doubles follow a total order in which 0.0 and -0.0 differ. With fewer than two arguments = holds
// and != does not. A sealed value breaks that symmetry: both = and != are false for it, even when
// it is the only argument of = or is compared with an identical one.
TEST(BuiltinsTest, ComparisonPredicates) {
  // Ordering predicates test neighbouring pairs and stop at the first false one, so (< 2 1 "x") is
  // false and never reaches the type error. NaN sorts above numbers. For min and max the first of
  // several equal arguments wins: (max 2 3.0 3) gives the double. A sealed argument is reported
  // ahead of a type mismatch that comes earlier in the list, as the row with class 12 shows.
  check({
      {"=", {L(1), D(1.0)}, "ok: Test(true)"},
      {"==", {L(5), Value::Instant(5)}, "ok: Test(true)"},
      {"=", {D(0.0), D(-0.0)}, "ok: Test(false)"},
      {"=", {S("a"), L(1)}, "ok: Test(false)"},
      {"=", {}, "ok: Test(true)"},
      {"=", {L(1)}, "ok: Test(true)"},
      {"=", {L(1), L(1), L(2)}, "ok: Test(false)"},
      {"=", {Locked(7), Locked(7)}, "ok: Test(false)"},
      {"=", {Locked(7)}, "ok: Test(false)"},
      {"=", {Value::Keyword(3), Value::Keyword(3)}, "ok: Test(true)"},
      {"=", {L(5), Value::Ref(EntityId(5))}, "ok: Test(true)"},
      {"!=", {L(1)}, "ok: Test(false)"},
      {"!=", {}, "ok: Test(false)"},
      {"!=", {L(1), L(2)}, "ok: Test(true)"},
      {"not=", {S("a"), L(1)}, "ok: Test(true)"},
      {"!=", {L(1), D(1.0)}, "ok: Test(false)"},
      {"!=", {L(1), Locked(7)}, "ok: Test(false)"},
      {"<", {S("a"), L(1)}, R"(err: type error: cannot compare Str("a") with Long(1))"},
      {"<", {}, "ok: Test(true)"},
      {"<", {L(1)}, "ok: Test(true)"},
      {"<", {L(1), L(2), L(2)}, "ok: Test(false)"},
      {"<=", {L(1), L(2), L(2)}, "ok: Test(true)"},
      {">", {L(3), L(2), L(1)}, "ok: Test(true)"},
      {">=", {L(3), L(3), L(4)}, "ok: Test(false)"},
      {"<", {L(1), D(std::nan(""))}, "ok: Test(true)"},
      {"<", {D(-0.0), L(0)}, "ok: Test(true)"},
      {"<", {L(2), L(1), S("x")}, "ok: Test(false)"},  // stops before the bad pair
      {"<", {L(1), Locked(7)}, "ok: Test(false)"},
      {"<", {S("a"), S("b")}, "ok: Test(true)"},
      {"<", {Value::Keyword(9), Value::Keyword(10)}, "ok: Test(true)"},
      {"<", {B(false), B(true)}, "ok: Test(true)"},
      {"<", {Value::Uuid(1), Value::Uuid(~tolvek_core::Uuid128{0})}, "ok: Test(true)"},
      {"<",
       {Value::Ref(EntityId(1ULL << 63)), L(1)},
       "err: type error: cannot compare Ref(EntityId(9223372036854775808)) with Long(1)"},
      {"min", {L(1), D(1.0)}, "ok: Scalar(Long(1))"},
      {"max", {L(2), D(3.0), L(3)}, "ok: Scalar(Double(TotalF64(3.0)))"},
      {"min", {S("b"), S("a")}, R"(ok: Scalar(Str("a")))"},
      {"max", {}, "err: arity error: wrong number of arguments to max"},
      {"min", {L(1), S("a"), Locked(12)}, "err: protection class 12 is not readable without its key"},
      {"max", {L(1), S("a")}, R"(err: type error: cannot compare Str("a") with Long(1))"},
  });
}

// Unlike the predicates, compare() reports a sealed operand or a type mismatch as an error, so the
// ordering is dereferenced only in the rows where both operands are comparable.
TEST(BuiltinsTest, CompareOrdersAndFails) {
  const auto c = [](const Value& a, const Value& b) { return compare(a, b); };
  EXPECT_EQ(*c(L(1), D(1.0)), std::weak_ordering::equivalent);
  EXPECT_EQ(*c(Value::Instant(4), Value::Ref(EntityId(5))), std::weak_ordering::less);
  EXPECT_EQ(*c(D(-0.0), D(0.0)), std::weak_ordering::less);
  // The sign of a NaN counts: a negative one sorts below minus infinity, whereas a positive one
  // sorts above the other doubles.
  EXPECT_EQ(*c(D(-std::nan("")), D(-kInf)), std::weak_ordering::less);
  EXPECT_EQ(*c(S("ab"), S("abc")), std::weak_ordering::less);
  // Bytes compare as unsigned values from the left, so the single byte FF is greater than the
  // longer 01 00.
  EXPECT_EQ(*c(Value::Bytes(std::vector<uint8_t>{0xFF}), Value::Bytes(std::vector<uint8_t>{0x01, 0})),
            std::weak_ordering::greater);
  // When both sides are sealed the left one's class is reported, here 3 and not 4.
  EXPECT_EQ(c(Locked(3), Locked(4)).error(), QueryError::ProtectionClassLocked(EntityId(3)));
  EXPECT_EQ(c(L(1), Locked(4)).error(), QueryError::ProtectionClassLocked(EntityId(4)));
  EXPECT_EQ(c(S("a"), Value::Bytes(std::vector<uint8_t>{})).error().display(),
            "type error: cannot compare Str(\"a\") with Bytes([])");
}

// Two longs divide to a long when the result is exact (6/3 is 2) and to a double otherwise (7/2 is
// 3.5). A zero divisor is an error for longs but gives infinity once a double is involved. quot
// cuts towards zero, so -7 by 2 is -3; rem takes the sign of the dividend, giving -1; mod is never
// negative, giving 1 for -7 by 2 and also for 7 by -2.
TEST(BuiltinsTest, Arithmetic) {
  // One double argument turns the sum into a double, so kMax + 1.0 does not overflow while kMax +
  // 1 does. Unary minus is worked out as 0 - x, and its error text shows that added zero. The way
  // a wrong argument count is reported differs by function: inc, neg? and the operators give an
  // arity error, abs a type error listing its arguments. Keep these texts when changing dispatch.
  check({
      {"/", {L(6), L(3)}, "ok: Scalar(Long(2))"},
      {"/", {L(7), L(2)}, "ok: Scalar(Double(TotalF64(3.5)))"},
      {"/", {L(7), L(0)}, "err: type error: division by zero"},
      {"/", {D(7.0), L(0)}, "ok: Scalar(Double(TotalF64(inf)))"},
      {"/", {L(kMin), L(-1)}, "err: type error: / overflowed"},
      {"/", {Value::Instant(6), L(3)}, "ok: Scalar(Double(TotalF64(2.0)))"},
      {"/", {L(1)}, "err: arity error: wrong number of arguments to /"},
      {"/", {S("a"), L(1)}, R"(err: type error: / cannot be applied to [Str("a"), Long(1)])"},
      {"mod", {L(-7), L(2)}, "ok: Scalar(Long(1))"},
      {"mod", {L(7), L(-2)}, "ok: Scalar(Long(1))"},
      {"mod", {L(-7), L(kMin)}, "ok: Scalar(Long(9223372036854775801))"},
      {"rem", {L(-7), L(2)}, "ok: Scalar(Long(-1))"},
      {"quot", {L(-7), L(2)}, "ok: Scalar(Long(-3))"},
      {"quot", {L(7), L(0)}, "err: type error: division by zero"},
      {"quot", {L(7)}, "err: arity error: wrong number of arguments to quot"},
      {"rem", {L(7), D(2.0)}, "err: type error: rem cannot be applied to [Long(7), Double(TotalF64(2.0))]"},
      {"+", {L(kMax), L(1)}, "err: type error: + overflowed"},
      {"+", {L(kMax), D(1.0)}, "ok: Scalar(Double(TotalF64(9.223372036854776e18)))"},
      {"+", {L(1), D(0.5), L(1)}, "ok: Scalar(Double(TotalF64(2.5)))"},
      {"+", {L(1), L(2), L(3)}, "ok: Scalar(Long(6))"},
      {"-", {L(5)}, "ok: Scalar(Long(-5))"},
      {"-", {D(2.5)}, "ok: Scalar(Double(TotalF64(-2.5)))"},
      {"-", {L(kMin)}, "err: type error: - overflowed"},
      {"-", {S("x")}, R"(err: type error: - cannot be applied to [Long(0), Str("x")])"},
      {"-", {L(10), L(1), L(2)}, "ok: Scalar(Long(7))"},
      {"*", {}, "err: arity error: wrong number of arguments to *"},
      {"+", {}, "err: arity error: wrong number of arguments to +"},
      {"*", {L(3)}, "ok: Scalar(Long(3))"},
      {"*", {L(1), Value::Instant(2)}, "err: type error: * cannot be applied to [Long(1), Instant(2)]"},
      {"inc", {L(kMax)}, "err: type error: inc overflowed"},
      {"dec", {L(kMin)}, "err: type error: dec overflowed"},
      {"inc", {L(1), L(2)}, "err: arity error: wrong number of arguments to inc"},
      {"dec", {D(1.0)}, "err: type error: dec cannot be applied to [Double(TotalF64(1.0))]"},
      {"abs", {L(1), L(2)}, "err: type error: abs cannot be applied to [Long(1), Long(2)]"},
      {"abs", {}, "err: type error: abs cannot be applied to []"},
      {"abs", {D(-2.5)}, "ok: Scalar(Double(TotalF64(2.5)))"},
      {"abs", {D(-0.0)}, "ok: Scalar(Double(TotalF64(0.0)))"},
      {"abs", {L(-3)}, "ok: Scalar(Long(3))"},
      {"abs", {L(kMin)}, "err: type error: abs overflowed"},
      {"zero?", {L(0)}, "ok: Test(true)"},
      {"odd?", {L(-3)}, "ok: Test(true)"},
      {"even?", {L(kMin)}, "ok: Test(true)"},
      {"pos?", {L(0)}, "ok: Test(false)"},
      {"neg?", {L(-1)}, "ok: Test(true)"},
      {"zero?", {D(0.0)}, "err: type error: zero? cannot be applied to [Double(TotalF64(0.0))]"},
      {"neg?", {}, "err: arity error: wrong number of arguments to neg?"},
  });
}

// Every arithmetic built-in over every pair of boundary longs, against
// 128-bit reference arithmetic. Run under UBSan (no recovery), any wrapped
// or trapping operation aborts the suite.
TEST(BuiltinsTest, OverflowMatrixAtTheBoundaries) {
  using I = __int128;
  // Both ends of the range and the values around zero, 11 in all, give 121 ordered pairs. The
  // largest product, kMin times kMin, is 2^126 and still fits in 128 bits, so the reference itself
  // cannot overflow.
  const int64_t edges[] = {kMin, kMin + 1, -3, -2, -1, 0, 1, 2, 3, kMax - 1, kMax};
  const auto fits = [](I r) { return r >= kMin && r <= kMax; };
  // The narrowing cast is reached only if the value fits, so the expected text shows either the
  // exact result or the overflow error for that name.
  const auto long_or = [&](I r, const std::string& name) {
    return fits(r) ? "ok: Scalar(Long(" + std::to_string(static_cast<int64_t>(r)) + "))"
                   : "err: type error: " + name + " overflowed";
  };
  for (int64_t a : edges) {
    EXPECT_EQ(run("inc", {L(a)}), long_or(I{a} + 1, "inc"));
    EXPECT_EQ(run("dec", {L(a)}), long_or(I{a} - 1, "dec"));
    // The value is widened before it is negated; negating kMin as a 64-bit number would be
    // undefined behaviour in the test itself.
    EXPECT_EQ(run("abs", {L(a)}), long_or(a < 0 ? -I{a} : I{a}, "abs"));
    EXPECT_EQ(run("-", {L(a)}), long_or(-I{a}, "-"));
    for (int64_t b : edges) {
      EXPECT_EQ(run("+", {L(a), L(b)}), long_or(I{a} + b, "+"));
      EXPECT_EQ(run("-", {L(a), L(b)}), long_or(I{a} - b, "-"));
      EXPECT_EQ(run("*", {L(a), L(b)}), long_or(I{a} * b, "*"));
      for (const char* name : {"quot", "rem", "mod", "/"}) {
        const std::string n = name;
        std::string expected;
        // Has to come first, because the 128-bit reference below would divide by zero too.
        if (b == 0) {
          expected = "err: type error: division by zero";
        } else if (a == kMin && b == -1) {
          // For rem and mod the true answer is 0, which would fit, but the built-ins report
          // overflow for this pair just as quot and / do. So the pair is settled before the
          // branches for each operation.
          expected = "err: type error: " + n + " overflowed";
        } else if (n == "quot") {
          expected = long_or(I{a} / b, n);
        } else if (n == "rem") {
          expected = long_or(I{a} % b, n);
        } else if (n == "mod") {
          I r = I{a} % b;
          // Adds the size of the divisor to a negative remainder. For -3 and 2 the remainder is -1
          // and the result 1; for -3 and -2 it is 1 as well. Adding b itself would give -3 in the
          // second case.
          if (r < 0) r += b < 0 ? -I{b} : I{b};
          expected = long_or(r, n);
        } else if (I{a} % b == 0) {
          expected = long_or(I{a} / b, n);
        } else {
          // An inexact quotient is expected to equal the double division of the converted
          // operands. The expected text comes from the same built-in with double arguments, so
          // this branch checks that the two paths agree and leaves the value of the quotient to
          // rows such as 7/2.
          expected = run("/", {D(static_cast<double>(a)), D(static_cast<double>(b))});
        }
        EXPECT_EQ(run(name, {L(a), L(b)}), expected) << name << " " << a << " " << b;
      }
    }
  }
}

// true? and false? hold only for exactly one boolean of that value; other types, extra arguments
// and sealed values give false, not an error. identity passes a sealed value through whole, while
// str replaces it with a fixed marker, so the body never enters the joined text. str without
// arguments gives an empty string.
TEST(BuiltinsTest, TruthIdentityAndStr) {
  check({
      {"true?", {B(true), B(true)}, "ok: Test(false)"},
      {"true?", {L(1)}, "ok: Test(false)"},
      {"true?", {B(true)}, "ok: Test(true)"},
      {"false?", {B(false)}, "ok: Test(true)"},
      {"false?", {Locked(1)}, "ok: Test(false)"},
      {"identity",
       {Locked(1)},
       "ok: Scalar(Sealed(Sealed { class: EntityId(1), epoch: 1, vtype: Str, body: [120, 120] }))"},
      {"identity", {}, "err: arity error: wrong number of arguments to identity"},
      {"str", {S("a"), L(1), B(true), D(1.0)}, R"(ok: Scalar(Str("a1true1")))"},
      {"str", {Value::Keyword(17)}, R"(ok: Scalar(Str(":kw17")))"},
      {"str", {}, R"(ok: Scalar(Str("")))"},
      {"str",
       {Locked(1), Value::Ref(EntityId(1ULL << 63))},
       R"(ok: Scalar(Str("#tolvek/redacted9223372036854775808")))"},
  });
}

TEST(BuiltinsTest, ValueToDisplay) {
  // Display text is for output and drops the type, unlike debug(): an instant looks like a long,
  // and 1.0 prints as 1. Doubles are written without an exponent, so 1e21 appears with all its
  // digits, and -0.0 keeps its sign. References print as unsigned numbers. Keywords show only
  // their id, since no interner is passed in to supply a name.
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {B(false), "false"},
      {L(-12), "-12"},
      {Value::Instant(-5), "-5"},
      {D(1.0), "1"},
      {D(0.5), "0.5"},
      {D(1e21), "1000000000000000000000"},
      {D(1e-7), "0.0000001"},
      {D(-0.0), "-0"},
      {D(std::nan("")), "NaN"},
      {D(kInf), "inf"},
      {D(-kInf), "-inf"},
      {D(123.456), "123.456"},
      {Value::Uuid(0x1F), "0000000000000000000000000000001f"},
      {Value::Uuid(~tolvek_core::Uuid128{0}), "ffffffffffffffffffffffffffffffff"},
      {Value::Keyword(17), ":kw17"},
      {S("h\xC3\xA9"), "h\xC3\xA9"},
      {Value::Bytes(std::vector<uint8_t>{0x0A, 0xFF}), "[0a, ff]"},
      {Value::Bytes(std::vector<uint8_t>{}), "[]"},
      {Value::Ref(EntityId(UINT64_MAX)), "18446744073709551615"},
      {Locked(3), "#tolvek/redacted"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_to_display(c.value), c.text);
}

// Lengths and positions count characters, not bytes: the first string has 6 bytes but a count of
// 5. For subs the end is exclusive, so 1 to 3 picks two characters. Positions past the end are cut
// back and an end before the start gives an empty string, but a negative position is a type error.
TEST(BuiltinsTest, Text) {
  // Case mapping may change the length, as one sharp s becomes SS, and lower-casing a capital
  // sigma depends on its place in the word. An invalid byte is replaced by U+FFFD, the bytes EF BF
  // BD. Arguments after the first are ignored by upper-case. One literal is split before its "e"
  // because a hex escape takes in as many hex digits as follow, so 9F and e would otherwise merge
  // into one escape.
  check({
      {"count", {S("h\xC3\xA9llo")}, "ok: Scalar(Long(5))"},
      {"count", {S("")}, "ok: Scalar(Long(0))"},
      {"count", {}, "err: type error: count cannot be applied to []"},
      {"count", {L(1)}, "err: type error: count cannot be applied to [Long(1)]"},
      {"subs", {S("h\xC3\xA9llo"), L(1), L(3)}, "ok: Scalar(Str(\"\xC3\xA9l\"))"},
      {"subs", {S("abc"), L(5)}, R"(ok: Scalar(Str("")))"},
      {"subs", {S("abc"), L(1)}, R"(ok: Scalar(Str("bc")))"},
      {"subs", {S("abc"), L(2), L(1)}, R"(ok: Scalar(Str("")))"},
      {"subs", {S("abc"), L(0), L(kMax)}, R"(ok: Scalar(Str("abc")))"},
      {"subs", {S("abc"), L(-1)}, R"(err: type error: subs cannot be applied to [Str("abc"), Long(-1)])"},
      {"subs",
       {S("abc"), L(0), L(-1)},
       R"(err: type error: subs cannot be applied to [Str("abc"), Long(0), Long(-1)])"},
      {"subs",
       {S("abc"), L(0), D(1.0)},
       R"(err: type error: subs cannot be applied to [Str("abc"), Long(0), Double(TotalF64(1.0))])"},
      {"subs", {S("abc")}, R"(err: type error: subs cannot be applied to [Str("abc")])"},
      {"subs", {L(1), L(0)}, R"(err: type error: subs cannot be applied to [Long(1), Long(0)])"},
      {"upper-case",
       {S("stra\xC3\x9F"
          "e")},
       R"(ok: Scalar(Str("STRASSE")))"},
      {"upper-case", {S("\xC3\x9F")}, R"(ok: Scalar(Str("SS")))"},
      // ΟΔΟΣ -> οδος with a final ς; a lone Σ is not final.
      {"lower-case",
       {S("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3")},
       "ok: Scalar(Str(\"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82\"))"},
      {"lower-case", {S("\xCE\xA3")}, "ok: Scalar(Str(\"\xCF\x83\"))"},
      {"lower-case", {S("\xCE\x9F\xCE\xA3 X")}, "ok: Scalar(Str(\"\xCE\xBF\xCF\x82 x\"))"},
      {"lower-case", {S("\xC4\xB0")}, R"(ok: Scalar(Str("i\u{307}")))"},  // İ -> i + combining dot
      {"upper-case", {S("h\xC3\xA9llo"), L(1)}, "ok: Scalar(Str(\"H\xC3\x89LLO\"))"},
      {"upper-case", {}, "err: type error: upper-case cannot be applied to []"},
      {"lower-case", {L(1)}, "err: type error: lower-case cannot be applied to [Long(1)]"},
      {"upper-case", {S("a\xFF")}, "ok: Scalar(Str(\"A\xEF\xBF\xBD\"))"},
      {"includes?", {S("abc"), S("")}, "ok: Test(true)"},
      {"includes?", {S("abc"), S("bc")}, "ok: Test(true)"},
      {"starts-with?", {S("ab"), S("abc")}, "ok: Test(false)"},
      {"starts-with?", {S("abc"), S("ab")}, "ok: Test(true)"},
      {"ends-with?", {S("abc"), S("bc")}, "ok: Test(true)"},
      {"ends-with?", {S(""), S("")}, "ok: Test(true)"},
      {"includes?", {S("abc")}, R"(err: type error: includes? cannot be applied to [Str("abc")])"},
      {"ends-with?",
       {S("abc"), L(1)},
       R"(err: type error: ends-with? cannot be applied to [Str("abc"), Long(1)])"},
  });
}

TEST(BuiltinsTest, NamesAndUnknownFunctions) {
  const char* natives[] = {"=",         "==",         "!=",         "not=",      "<",
                           ">",         "<=",         ">=",         "+",         "-",
                           "*",         "/",          "quot",       "rem",       "mod",
                           "inc",       "dec",        "abs",        "min",       "max",
                           "zero?",     "odd?",       "even?",      "pos?",      "neg?",
                           "true?",     "false?",     "identity",   "str",       "count",
                           "subs",      "upper-case", "lower-case", "includes?", "starts-with?",
                           "ends-with?"};
  // Guards the list above against a lost or doubled row. It counts this array only, so a newly
  // added built-in must be entered here by hand and the number raised.
  EXPECT_EQ(std::size(natives), 36u);
  for (const char* n : natives) EXPECT_TRUE(is_native(n)) << n;
  // Names match exactly, including case, so "Str" and "MIN" are unknown although str and min
  // exist. The empty name is unknown too.
  for (const char* n : {"foo", "", "Str", "ground", "<>", "MIN"}) {
    EXPECT_FALSE(is_native(n)) << n;
  }
  EXPECT_EQ(run("foo", {}), "err: unsupported: unknown function or predicate foo");
  // The kind is checked besides the text, which lets callers tell an unknown name from a wrong
  // argument without parsing the message.
  EXPECT_TRUE(call("foo", {}).error().kind() == QueryError::Kind::Unsupported);
}

TEST(CallResultTest, DebugForms) {
  EXPECT_EQ(CallResult::Test(true).debug(), "Test(true)");
  EXPECT_EQ(CallResult::Scalar(L(1)).debug(), "Scalar(Long(1))");
  EXPECT_EQ(CallResult::Coll({L(1), S("a")}).debug(), R"(Coll([Long(1), Str("a")]))");
  EXPECT_EQ(CallResult::Coll({}).debug(), "Coll([])");
  // Rows of a relation may differ in length; the result type itself does not require them to
  // match.
  EXPECT_EQ(CallResult::Rel({{L(1)}, {L(2), L(3)}}).debug(), "Rel([[Long(1)], [Long(2), Long(3)]])");
  EXPECT_EQ(CallResult::Rel({}).debug(), "Rel([])");
}

}  // namespace
}  // namespace tolvek_query::builtins
