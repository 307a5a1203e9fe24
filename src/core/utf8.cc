#include "core/utf8.h"

namespace tolvek_core {

namespace {
constexpr uint32_t kInvalid = 0xFFFFFFFF;

bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }
}  // namespace

size_t utf8_next(std::string_view s, size_t i, uint32_t* cp) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  *cp = kInvalid;
  size_t len;
  uint32_t v;
  // The allowed range of the second byte rules out overlongs (E0, F0),
  // surrogates (ED) and code points above U+10FFFF (F4).
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return k;
    const auto b = static_cast<uint8_t>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : !is_cont(b)) return k;
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  return len;
}

bool utf8_valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are the common case; skip them without decoding.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    i += utf8_next(s, i, &cp);
    if (cp == kInvalid) return false;
  }
  return true;
}

}  // namespace tolvek_core
