// Byte strings as hexadecimal text, the payload of the "bytes" tag.
#include "python/convert.h"

namespace tolvek_python {
namespace {

// Letters count from 10, so 'c' gives 2 + 10 = 12; -1 marks a non-digit for hex_decode to reject.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a negative signed char would shift to a negative index into kDigits.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text) {
  // An even length keeps text[i + 1] in range below; empty text passes and decodes to an empty
  // string.
  if (text.size() % 2 != 0) {
    PyErr_SetString(PyExc_ValueError, "byte value has odd-length hex");
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(static_cast<unsigned char>(text[i]));
    const int lo = hex_digit(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) {
      PyErr_SetString(PyExc_ValueError, "byte value contains invalid hex");
      return std::nullopt;
    }
    // For "2f" this is 2 * 16 + 15 = 47.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace tolvek_python
