// Strict decimal numbers of the stored text records.
//
// Syntax: an optional sign ("+" always; "-" only for the signed form), then
// one or more ASCII digits, nothing else: no blanks, no base prefix, no
// wrap-around (a value outside the type's range is refused). Leading zeros
// are allowed. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvek_store {

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace tolvek_store
