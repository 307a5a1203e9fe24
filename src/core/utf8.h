// Strict UTF-8 decoding shared by the value decoder and the debug printers.
//
// Accepts exactly the well-formed sequences of the Unicode standard: no
// overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvek_core {

// Decodes the code point starting at `s[i]`. On success stores it in `*cp`
// and returns its length in bytes (1..4); on an ill-formed sequence returns
// the length of the maximal invalid prefix (at least 1) and stores
// 0xFFFFFFFF in `*cp`. Requires i < s.size().
size_t utf8_next(std::string_view s, size_t i, uint32_t* cp);

// True when the whole of `s` is well-formed UTF-8.
bool utf8_valid(std::string_view s);

}  // namespace tolvek_core
