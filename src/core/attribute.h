// Attribute: one attribute's definition (value type, cardinality, uniqueness,
// component, index and history flags). Plain data.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/entity_id.h"
#include "core/value_type.h"

namespace tolvek_core {

enum class Cardinality : uint8_t { One, Many };
enum class Unique : uint8_t { Identity, Value };

std::string_view debug_name(Cardinality c);
std::string_view debug_name(Unique u);

struct Attribute {
  EntityId id;
  ValueType value_type = ValueType::Bool;
  Cardinality cardinality = Cardinality::One;
  std::optional<Unique> unique;  // absent: not unique
  bool is_component = false;
  bool indexed = false;
  bool no_history = false;

  // Attribute { id: EntityId(10), value_type: Str, cardinality: One,
  // unique: None, is_component: false, indexed: false, no_history: false }
  std::string debug() const;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

}  // namespace tolvek_core
