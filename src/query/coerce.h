// How a given value meets a stored one: coerce_for_type, the widening of a
// long to an attribute's value type, applied wherever a value meets an
// attribute (pattern values, lookup refs, inputs), so that 5 matches 5.0
// stored as a double, an instant or a ref; and value_match, the equality
// that unification uses.
//
// Pure functions; call from any thread.
#pragma once

#include "core/value.h"
#include "core/value_type.h"

namespace tolvek_query::exec {

// A Long converted to a Double, an Instant, or (when not negative) a Ref as
// `type` asks; every other value unchanged.
tolvek_core::Value coerce_for_type(const tolvek_core::Value& value, tolvek_core::ValueType type);

// Unification equality: same variant and equal payload (doubles by bit
// pattern), or a Long equal to an Instant, or a non-negative Long equal to a
// Ref. Symmetric.
bool value_match(const tolvek_core::Value& a, const tolvek_core::Value& b);

}  // namespace tolvek_query::exec
