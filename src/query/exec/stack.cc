#include "query/exec/stack.h"

#include <pthread.h>

#include <exception>

namespace tolvek_query::exec {

namespace {

thread_local bool t_deep = false;

struct Call {
  const std::function<void()>* fn;
  std::exception_ptr error;  // what fn threw, rethrown on the caller's thread
};

void* trampoline(void* arg) {
  t_deep = true;
  auto* call = static_cast<Call*>(arg);
  try {
    (*call->fn)();
  } catch (...) {
    // Leaving the thread with an exception would end the process; e.g. a
    // std::bad_alloc when the evaluation runs out of memory.
    call->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

bool on_deep_stack() { return t_deep; }

bool run_on_deep_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  Call call{&fn, nullptr};
  bool started = pthread_attr_setstacksize(&attr, kDeepStackBytes) == 0 &&
                 pthread_create(&thread, &attr, trampoline, &call) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return false;
  pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
  return true;
}

}  // namespace tolvek_query::exec
