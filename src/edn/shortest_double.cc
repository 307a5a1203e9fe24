/*
 * Turns a double into text in two steps: shortest_digits splits it into sign, digits and exponent,
 * then the layout code places the point. Both append functions deal with NaN and the infinities
 * first, because shortest_digits expects a finite value.
 */
#include "edn/shortest_double.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tolvek_edn {

namespace {

// Positions past the last digit become zeros, which fills out integers such as 1500, held as
// digits 15 with exponent 3.
void append_digits(std::string& out, const DecimalDigits& d, int from, int to) {
  for (int i = from; i < to; ++i) out += i < d.count ? d.digits[i] : '0';
}

bool append_special(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    return false;
  }
  return true;
}

// Digits laid out without an exponent. With `min_fraction`, an integral value
// still gets ".0".
void append_positional(std::string& out, const DecimalDigits& d, bool min_fraction) {
  if (d.negative) out += '-';
  if (d.exponent >= 0) {
    append_digits(out, d, 0, d.exponent + 1);
    if (d.count > d.exponent + 1) {
      out += '.';
      append_digits(out, d, d.exponent + 1, d.count);
    } else if (min_fraction) {
      out += ".0";
    }
  } else {
    out += "0.";
    // For 1.5e-5 the exponent -5 gives four zeros, then 15: 0.000015.
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    append_digits(out, d, 0, d.count);
  }
}

}  // namespace

DecimalDigits shortest_digits(double finite) {
  DecimalDigits out;
  // signbit keeps the minus of -0.0, which a test for d < 0 would miss.
  out.negative = std::signbit(finite);
  const double m = std::fabs(finite);
  if (m == 0) {
    out.digits[0] = '0';
    out.count = 1;
    return out;
  }
  // Shortest round-trip in scientific form: "d[.ddd]e[+-]xx".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, m, std::chars_format::scientific);
  const char* p = buf;
  while (p < res.ptr && *p != 'e') {
    if (*p != '.') out.digits[out.count++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  // from_chars rejects a leading plus, so the sign is skipped by hand and applied afterwards.
  ++p;
  int exp = 0;
  std::from_chars(p, res.ptr, exp);
  out.exponent = neg_exp ? -exp : exp;
  return out;
}

void append_edn_double(std::string& out, double d) {
  if (append_special(out, d)) return;
  const DecimalDigits dd = shortest_digits(d);
  const double m = std::fabs(d);
  // Zero is below 1e-4 too, so it is excluded here and prints as 0.0.
  if (m != 0 && (m < 1e-4 || m >= 1e16)) {
    if (dd.negative) out += '-';
    out += dd.digits[0];
    if (dd.count > 1) {
      out += '.';
      out.append(dd.digits + 1, static_cast<size_t>(dd.count - 1));
    }
    out += 'e';
    out += std::to_string(dd.exponent);
    return;
  }
  append_positional(out, dd, true);
}

void append_plain_double(std::string& out, double d) {
  if (append_special(out, d)) return;
  append_positional(out, shortest_digits(d), false);
}

}  // namespace tolvek_edn
