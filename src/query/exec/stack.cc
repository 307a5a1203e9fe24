#include "query/exec/stack.h"

#include <pthread.h>

namespace tolvek_query::exec {

namespace {

thread_local bool t_deep = false;

void* trampoline(void* arg) {
  t_deep = true;
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool on_deep_stack() { return t_deep; }

bool run_on_deep_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, kDeepStackBytes) == 0 &&
                 pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace tolvek_query::exec
