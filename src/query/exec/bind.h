// bind_result: extends one row with a function's result through the
// clause's binding form (scalar, tuple, collection or relation).
//
// A variable the row already binds must receive a matching value
// (value_match), otherwise the row is dropped; a tuple of the wrong length
// is dropped without error. A binding form that does not fit the result's
// kind is Type "binding form does not fit result {:?}". Pure function.
#pragma once

#include "query/builtins/call_result.h"
#include "query/exec/ctx.h"
#include "query/exec/row.h"
#include "query/parse/ast.h"

namespace tolvek_query::exec {

// Appends the extended rows to `out`.
QResult<void> bind_result(RowRef row, const Binding& binding, CallResult result, RowSet& out);

}  // namespace tolvek_query::exec
