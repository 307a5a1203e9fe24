/*
 * Converts by switching on the target type, with no error path: a value that does not fit comes
 * back as it was.
 */
#include "query/coerce.h"

#include <cstdint>

namespace tolvek_query::exec {

using tolvek_core::EntityId;
using tolvek_core::Value;

Value coerce_for_type(const Value& value, tolvek_core::ValueType type) {
  if (value.kind() != Value::Kind::Long) return value;
  const int64_t n = value.as_long();
  switch (type) {
    case tolvek_core::ValueType::Double:
      return Value::Double(static_cast<double>(n));
    case tolvek_core::ValueType::Instant:
      return Value::Instant(n);
    case tolvek_core::ValueType::Ref:
      // A cast would turn -1 into the id 2^64 - 1, so a negative number stays a Long.
      return n >= 0 ? Value::Ref(EntityId(static_cast<uint64_t>(n))) : value;
    default:
      return value;
  }
}

}  // namespace tolvek_query::exec
