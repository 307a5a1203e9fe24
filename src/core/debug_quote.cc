#include "core/debug_quote.h"

#include <unicode/uchar.h>

#include <cstdint>

#include "core/utf8.h"

namespace tolvek_core {

namespace {

bool printable(uint32_t cp) {
  // ASCII is settled here without a Unicode property lookup; the controls below 0x20 and from 0x7F
  // to 0x9F fall to the next test.
  if (cp >= 0x20 && cp < 0x7F) return true;
  if (cp < 0xA0) return false;
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      break;
  }
  // A combining mark printed bare would attach itself to the quote or the
  // previous character, hiding it; escaping keeps the text unambiguous.
  return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
}

void append_hex_escape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Eight digits hold any 32-bit value. They are produced lowest first and written out in reverse,
  // and the do loop gives zero its one digit.
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

}  // namespace

void append_quoted_text(std::string& out, std::string_view text, QuotedNul nul) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp;
    const size_t len = utf8_next(text, i, &cp);
    // This marker for an invalid sequence is no code point, so it is tested first; len still
    // carries the loop past the bad bytes.
    if (cp == 0xFFFFFFFF) {
      append_hex_escape(out, 0xFFFD);
    } else if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == 0 && nul == QuotedNul::Backslash) {
      out += "\\0";
    } else if (printable(cp)) {
      out.append(text.substr(i, len));
    } else {
      append_hex_escape(out, cp);
    }
    i += len;
  }
  out += '"';
}

void append_debug_quote(std::string& out, std::string_view text) {
  append_quoted_text(out, text, QuotedNul::CodePoint);
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quote(out, text);
  return out;
}

}  // namespace tolvek_core
