#include "query/exec/stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <semaphore>
#include <utility>
#include <vector>

namespace tolvek_query::exec {

namespace {

thread_local bool t_deep = false;

// Idle helpers kept for the next evaluation; a helper that finishes while
// this many wait already ends instead.
constexpr size_t kMaxIdle = 4;

// What a helper keeps of its stack's pages between calls: the frames it
// waits in, with room to spare. Deeper pages go back to the system at the
// end of each call (a few microseconds, before the caller resumes), so a
// helper that once ran a deep evaluation does not hold that memory while
// it waits.
constexpr uintptr_t kKeptStackBytes = uintptr_t{256} << 10;

// One helper thread with a deep stack. The caller posts a function and
// waits for `done`; only one caller uses a helper at a time.
struct Helper {
  std::binary_semaphore start{0};
  std::binary_semaphore done{0};
  const std::function<void()>* fn = nullptr;  // null when the helper is to end
  std::exception_ptr error;                   // what fn threw, rethrown on the caller's thread
};

// Returns to the system the pages of the calling thread's stack that lie
// more than kKeptStackBytes below the current frame; the stack grows down
// to `low`, its lowest address.
void release_deep_pages(uintptr_t low) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (frame < low + kKeptStackBytes + page) return;
  const uintptr_t end = (frame - kKeptStackBytes) & ~(page - 1);
  const uintptr_t begin = (low + page - 1) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

uintptr_t own_stack_low() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &addr, &size) == 0;
  pthread_attr_destroy(&attr);
  return known ? reinterpret_cast<uintptr_t>(addr) : 0;
}

void* helper_main(void* arg) {
  t_deep = true;
  auto* helper = static_cast<Helper*>(arg);
  const uintptr_t low = own_stack_low();
  for (;;) {
    helper->start.acquire();
    if (helper->fn == nullptr) break;
    try {
      (*helper->fn)();
    } catch (...) {
      // Leaving the thread with an exception would end the process; e.g. a
      // std::bad_alloc when the evaluation runs out of memory.
      helper->error = std::current_exception();
    }
    if (low != 0) release_deep_pages(low);
    helper->done.release();
  }
  delete helper;
  return nullptr;
}

// Starts a helper thread; null when no thread could be started.
Helper* start_helper() {
  auto* helper = new Helper;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete helper;
    return nullptr;
  }
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kDeepStackBytes) == 0 &&
                       pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                       pthread_create(&thread, &attr, helper_main, helper) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    delete helper;
    return nullptr;
  }
  return helper;
}

// The idle helpers. Never destroyed: helpers may still wait on it while
// the process exits. A forked child has none of its parent's threads, so
// it starts with an empty pool (the parent's, whose lock another thread
// may have held at the fork, is left alone).
struct Pool {
  std::mutex lock;
  std::vector<Helper*> idle;
};

std::atomic<Pool*> g_pool{nullptr};

void forget_pool_in_child() { g_pool.store(nullptr, std::memory_order_relaxed); }

// Registered while the library loads, before any evaluation can run.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, forget_pool_in_child);

Pool& pool() {
  Pool* current = g_pool.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  auto* fresh = new Pool;
  if (g_pool.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *current;
}

Helper* take_helper() {
  Pool& p = pool();
  {
    std::lock_guard guard(p.lock);
    if (!p.idle.empty()) {
      Helper* helper = p.idle.back();
      p.idle.pop_back();
      return helper;
    }
  }
  return start_helper();
}

void give_back(Helper* helper) {
  Pool& p = pool();
  {
    std::lock_guard guard(p.lock);
    if (p.idle.size() < kMaxIdle) {
      p.idle.push_back(helper);
      return;
    }
  }
  helper->fn = nullptr;
  helper->start.release();  // the helper ends and frees itself
}

}  // namespace

bool on_deep_stack() { return t_deep; }

bool run_on_deep_stack(const std::function<void()>& fn) {
  Helper* helper = take_helper();
  if (helper == nullptr) return false;
  helper->fn = &fn;
  helper->start.release();
  helper->done.acquire();
  std::exception_ptr error = std::exchange(helper->error, nullptr);
  give_back(helper);
  if (error) std::rethrow_exception(error);
  return true;
}

}  // namespace tolvek_query::exec
