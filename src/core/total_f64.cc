/*
 * Formats doubles for debug output. NaN, infinities and zero are settled first; other values get
 * their shortest digits and decimal exponent from to_chars, which are then laid out again in plain
 * or scientific form.
 */
#include "core/total_f64.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tolvek_core {

std::string debug_f64(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string out;
  // signbit rather than x < 0, so that -0.0 keeps its sign.
  if (std::signbit(x)) out += '-';
  const double ax = std::fabs(x);
  if (ax == 0) return out + "0.0";

  // Shortest round-trip digits in scientific form, e.g. "1.2345e+20".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), ax, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  // atoi takes the sign and leading zeros of the exponent: "+05" gives 5, "-05" gives -5.
  const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  if (ax >= 1e-4 && ax < 1e16) {
    if (exp >= 0) {
      const size_t int_len = static_cast<size_t>(exp) + 1;
      // 1500 has digits "15" and exp 3, so int_len is 4 and two zeros are added: "1500.0". 12.5
      // has digits "125" and int_len 2, and is split below.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      out += "0.";
      // 0.00015 has digits "15" and exp -4, so three zeros follow the point.
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exp);
  return out;
}

std::string TotalF64::debug() const { return "TotalF64(" + debug_f64(value()) + ")"; }

}  // namespace tolvek_core
