/*
 * Turns a RuntimeError into a view of a string literal, which never dangles; values outside the
 * enumerators get the fallback.
 */
#include "runtime/error.h"

namespace tolvek_runtime {

std::string_view message(RuntimeError e) {
  switch (e) {
    case RuntimeError::kCancelled:
      return "operation cancelled";
    case RuntimeError::kClosed:
      return "channel closed";
    case RuntimeError::kTimedOut:
      return "operation timed out";
  }
  return "unknown runtime error";
}

}  // namespace tolvek_runtime
