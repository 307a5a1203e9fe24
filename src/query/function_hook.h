// ExternalFunctionHook: the optional caller-supplied source of functions
// beyond the built-ins, handed to a run through ExecOptions.
//
// Ownership: callers hold the hook in a shared pointer; a run keeps it for
// its own duration. Thread safety: a run calls it only from the thread that
// runs the query; a hook shared by runs on several threads must be safe to
// call from each of them.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/value.h"
#include "query/builtins/call_result.h"
#include "query/error.h"

namespace tolvek_query {

// A source of functions beyond the built-ins, consulted for names that are
// not built-in. Called only from the thread that runs the query.
class ExternalFunctionHook {
 public:
  virtual ~ExternalFunctionHook() = default;
  // None when the hook does not provide `name`; otherwise its result or
  // its error. `args` is borrowed for the call.
  virtual std::optional<QResult<CallResult>> call(std::string_view name,
                                                  std::span<const tolvek_core::Value> args) const = 0;
};

}  // namespace tolvek_query
