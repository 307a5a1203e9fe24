#include "python/fork_epoch.h"

#include <pthread.h>

#include <atomic>

namespace tolvek_python {
namespace {

std::atomic<std::uint64_t> g_epoch{0};

void next_epoch_in_child() { g_epoch.fetch_add(1, std::memory_order_relaxed); }

// Registered while the library loads, before any object can be made.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, next_epoch_in_child);

}  // namespace

std::uint64_t fork_epoch() { return g_epoch.load(std::memory_order_relaxed); }

}  // namespace tolvek_python
