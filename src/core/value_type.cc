/*
 * Maps type codes to names held in string literals, so the returned views stay valid for the whole
 * program.
 */
#include "core/value_type.h"

namespace tolvek_core {

std::string_view debug_name(ValueType t) {
  switch (t) {
    case ValueType::Bool:
      return "Bool";
    case ValueType::Long:
      return "Long";
    case ValueType::Double:
      return "Double";
    case ValueType::Instant:
      return "Instant";
    case ValueType::Uuid:
      return "Uuid";
    case ValueType::Keyword:
      return "Keyword";
    case ValueType::Str:
      return "Str";
    case ValueType::Bytes:
      return "Bytes";
    case ValueType::Ref:
      return "Ref";
  }
  // Reached only by a value outside codes 0..8.
  return "?";
}

}  // namespace tolvek_core
