// debug_quote: the quoted debug form of a text, as error messages and debug
// forms print it.
//
// The text is enclosed in double quotes; \" \\ \t \r \n are written as
// backslash escapes and every other control, format, unassigned, private-use,
// separator (other than the ASCII space) or grapheme-extending character as
// \u{hex} (lower-case hexadecimal, no leading zeros). Everything else is
// written as itself. Bytes that are not valid UTF-8 are written as \u{fffd},
// one per maximal invalid sequence. Pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tolvek_core {

std::string debug_quote(std::string_view text);

// Appends the quoted form of `text` to `out`.
void append_debug_quote(std::string& out, std::string_view text);

}  // namespace tolvek_core
