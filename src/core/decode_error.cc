/*
 * Turns a decode failure into the fixed sentence for its kind, adding the offending byte in
 * hexadecimal for the two kinds that carry one.
 */
#include "core/decode_error.h"

#include <cstdio>

namespace tolvek_core {

namespace {
std::string hex_byte(uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "%#x", static_cast<unsigned>(b));
  // printf's '#' leaves 0 bare; the message always carries the prefix.
  return b == 0 ? std::string("0x0") : std::string(buf);
}
}  // namespace

std::string DecodeError::display() const {
  switch (kind_) {
    case Kind::Truncated:
      return "truncated sortable value";
    case Kind::UnknownTag:
      return "unknown value tag " + hex_byte(byte_);
    case Kind::InvalidEscape:
      return "invalid escaped bytes";
    case Kind::InvalidUtf8:
      return "invalid UTF-8 string";
    case Kind::TrailingBytes:
      return "trailing bytes after sortable value";
    case Kind::UnknownValueType:
      return "unknown value type tag " + hex_byte(byte_);
  }
  // Reached only if kind_ holds a value outside the enumeration; without a default case, a
  // compiler can warn about an unhandled kind.
  return {};
}

}  // namespace tolvek_core
