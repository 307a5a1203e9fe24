// Hexadecimal text: single digits and the 128-bit UUID numbers of the #uuid
// tag, read by the readers of EDN (transaction forms, query inputs) and
// written by its printers (query results, datom rows), so that all of them
// take and give the same digits.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"

namespace tolvek_core {

// The value of one hexadecimal digit (either case), or -1.
int hex_digit(char c);

// Whether a UUID's text may start with a "+".
enum class UuidSign { Refused, Allowed };

// One or more hexadecimal digits and nothing else (no prefix or dashes; a
// leading "+" only where `sign` allows it) whose number fits in 128 bits;
// leading zeros are free. None for anything else.
std::optional<Uuid128> parse_uuid_hex(std::string_view text, UuidSign sign);

// The 32 lower-case hexadecimal digits of a UUID number, leading zeros
// included.
std::string uuid_hex(Uuid128 u);

}  // namespace tolvek_core
