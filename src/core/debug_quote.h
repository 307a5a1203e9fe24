// debug_quote: the quoted debug form of a text, as error messages and debug
// forms print it, and the quoting rule it shares with the EDN printer.
//
// The text is enclosed in double quotes; \" \\ \t \r \n are written as
// backslash escapes and every other control, format, unassigned, private-use,
// separator (other than the ASCII space) or grapheme-extending character as
// \u{hex} (lower-case hexadecimal, no leading zeros). Everything else is
// written as itself. Bytes that are not valid UTF-8 are written as \u{fffd},
// one per maximal invalid sequence. Pure functions, safe from any thread; the
// caller owns `out`.
#pragma once

#include <string>
#include <string_view>

namespace tolvek_core {

std::string debug_quote(std::string_view text);

// Appends the quoted form of `text` to `out`.
void append_debug_quote(std::string& out, std::string_view text);

// How a quoted text writes U+0000. The debug forms treat it as any other
// control character (\u{0}); the EDN printer follows Rust's string Debug form,
// which has a short escape for it (\0). This is the only difference between
// the two rules, so both are written by one function.
enum class QuotedNul { CodePoint, Backslash };

// Appends `text` quoted by the rule above to `out`, with U+0000 written as
// `nul` says. append_debug_quote is append_quoted_text(.., CodePoint).
void append_quoted_text(std::string& out, std::string_view text, QuotedNul nul);

}  // namespace tolvek_core
