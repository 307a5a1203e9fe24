#include "runtime/runtime.h"

namespace tolvek_runtime {

Runtime::Runtime(RuntimeOptions options)
    : blocking_({.max_threads = options.max_blocking_threads, .idle_timeout = options.idle_timeout}),
      tasks_({.max_threads = options.max_task_threads, .idle_timeout = options.idle_timeout}) {}

Runtime& Runtime::global() {
  // Leaked on purpose: tasks may still run while the process exits, and
  // joining them from a static destructor could hang the exit.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace tolvek_runtime
