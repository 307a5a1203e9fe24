// ValueType: the type of a datom value, a one-byte code carried by sealed
// values, seal associated data and the sortable encoding of sealed values.
// Codes 0..8 in the order of the Value variants; any other byte is not a type.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvek_core {

enum class ValueType : uint8_t {
  Bool = 0,
  Long = 1,
  Double = 2,
  Instant = 3,
  Uuid = 4,
  Keyword = 5,
  Str = 6,
  Bytes = 7,
  Ref = 8,
};

constexpr uint8_t MAX_VALUE_TYPE_CODE = 8;

constexpr uint8_t code(ValueType t) { return static_cast<uint8_t>(t); }

// The type with this code, or none for a code above 8.
constexpr std::optional<ValueType> value_type_from_code(uint8_t c) {
  if (c > MAX_VALUE_TYPE_CODE) return std::nullopt;
  return static_cast<ValueType>(c);
}

// "Bool", "Long", ...: the name error messages use.
std::string_view debug_name(ValueType t);

}  // namespace tolvek_core
