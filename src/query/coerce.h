// coerce_for_type: the widening of a long to an attribute's value type,
// applied wherever a value meets an attribute (pattern values, lookup refs,
// inputs), so that 5 matches 5.0 stored as a double, an instant or a ref.
//
// A pure function; call from any thread.
#pragma once

#include "core/value.h"
#include "core/value_type.h"

namespace tolvek_query::exec {

// A Long converted to a Double, an Instant, or (when not negative) a Ref as
// `type` asks; every other value unchanged.
tolvek_core::Value coerce_for_type(const tolvek_core::Value& value, tolvek_core::ValueType type);

}  // namespace tolvek_query::exec
