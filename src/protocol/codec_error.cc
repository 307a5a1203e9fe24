/*
 * Renders a CodecError in two forms: display() gives the message for users and debug() the kind's
 * name with its payload. Both switch over the kind and read only the member that kind fills,
 * number_ or field_. A new kind needs a case in each.
 */
#include "protocol/codec_error.h"

#include <cstdio>

#include "core/debug_quote.h"

namespace tolvek_protocol {

namespace {

// "{:#x}": lower-case hexadecimal with a 0x prefix and no padding, 0 as 0x0.
std::string hex_number(std::uint64_t n) {
  // 24 bytes suffice: the prefix, at most 16 digits and the terminator take 19.
  char buf[24];
  // The prefix is written out because the # flag of printf omits it for zero.
  std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

std::string CodecError::display() const {
  switch (kind_) {
    case Kind::Truncated:
      return "truncated wire payload";
    case Kind::UnknownTag:
      // Tags are hexadecimal here but decimal in debug(): tag 64 gives 0x40 here and
      // UnknownTag(64) there.
      return "unknown wire tag " + hex_number(number_);
    case Kind::InvalidIntern:
      return "invalid intern reference " + std::to_string(number_);
    case Kind::InvalidUtf8:
      return "invalid UTF-8 string";
    case Kind::UnknownKeywordId:
      return "keyword id " + std::to_string(number_) + " is not interned";
    case Kind::LengthOutOfRange:
      return "wire length out of range";
    case Kind::TrailingBytes:
      return "trailing bytes after wire payload";
    case Kind::InvalidField:
      return "invalid wire field: " + std::string(field_);
    case Kind::SchemaTooNew:
      return "schema format " + std::to_string(number_) +
             " is newer than this build understands; upgrade Tolvek to read this database";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "unknown wire payload error";
}

std::string CodecError::debug() const {
  switch (kind_) {
    case Kind::Truncated:
      return "Truncated";
    case Kind::UnknownTag:
      return "UnknownTag(" + std::to_string(number_) + ")";
    case Kind::InvalidIntern:
      return "InvalidIntern(" + std::to_string(number_) + ")";
    case Kind::InvalidUtf8:
      return "InvalidUtf8";
    case Kind::UnknownKeywordId:
      return "UnknownKeywordId(" + std::to_string(number_) + ")";
    case Kind::LengthOutOfRange:
      return "LengthOutOfRange";
    case Kind::TrailingBytes:
      return "TrailingBytes";
    case Kind::InvalidField:
      return "InvalidField(" + tolvek_core::debug_quote(field_) + ")";
    case Kind::SchemaTooNew:
      return "SchemaTooNew(" + std::to_string(number_) + ")";
  }
  return "Unknown";
}

}  // namespace tolvek_protocol
