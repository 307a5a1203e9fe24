// RuntimeError: why a wait of the runtime ended without its result.
//
// Outer modules wrap it (their error types are constructible from it) rather
// than re-describing it. A plain enumeration; thread-safe as a value.
#pragma once

#include <string_view>

namespace tolvek_runtime {

enum class RuntimeError {
  kCancelled,  // the awaiting task was cancelled
  kClosed,     // the other side is gone (sender dropped, semaphore closed)
  kTimedOut,   // a deadline passed before the awaited operation completed
};

// The fixed message of each error: "operation cancelled", "channel closed",
// "operation timed out".
std::string_view message(RuntimeError e);

}  // namespace tolvek_runtime
