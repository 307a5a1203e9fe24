// Shortest round-trip decimal forms of doubles, as the EDN printer and the
// "str" built-in write them.
//
// The digits come from std::to_chars (shortest sequence that reads back to
// the same double); only the layout differs between the two forms. Pure
// functions, safe from any thread.
#pragma once

#include <string>

namespace tolvek_edn {

// The shortest significant digits of a finite double's magnitude m, so that
// m = d1.d2d3...dn x 10^exponent. Zero is the single digit "0", exponent 0.
struct DecimalDigits {
  bool negative = false;  // sign bit, also for -0.0
  char digits[20] = {};   // at most 17 significant digits, no terminator
  int count = 0;
  int exponent = 0;
};

DecimalDigits shortest_digits(double finite);

// EDN form: "NaN", "inf", "-inf"; scientific ("1e16", "1.5e-5") when m != 0
// and (m < 1e-4 or m >= 1e16); otherwise plain with at least one fractional
// digit ("1.0", "0.0001", "-0.0").
void append_edn_double(std::string& out, double d);

// Display form of "str": never scientific, no fractional part when the value
// is integral ("1", "0.5", "1000000000000000000000", "0.0000001", "-0").
void append_plain_double(std::string& out, double d);

}  // namespace tolvek_edn
