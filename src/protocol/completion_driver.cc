#include "protocol/completion_driver.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include "protocol/grpc_library.h"
#include "protocol/handover.h"

namespace tolvek_protocol {

namespace {

std::atomic<CompletionDriver*> g_driver{nullptr};
// The parent's driver, in a forked child: kept reachable, never freed.
CompletionDriver* g_abandoned = nullptr;
std::mutex g_create_mu;

void forget_driver_in_child() {
  if (CompletionDriver* parent = g_driver.exchange(nullptr, std::memory_order_relaxed)) g_abandoned = parent;
  // Another thread may have held it at the fork; it does not exist here.
  new (&g_create_mu) std::mutex;
}

[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, forget_driver_in_child);

}  // namespace

CompletionDriver::CompletionDriver() {
  std::thread([this] { run(); }).detach();
}

CompletionDriver& CompletionDriver::global() {
  CompletionDriver* current = g_driver.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  std::lock_guard lock(g_create_mu);
  current = g_driver.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  keep_grpc_initialized();
  // Leaked on purpose: operations may still complete while the process
  // exits, and shutting the queue down from a static destructor could hang.
  current = new CompletionDriver();
  g_driver.store(current, std::memory_order_release);
  return *current;
}

void CompletionDriver::run() {
  void* tag = nullptr;
  bool ok = false;
  // The queue is never shut down: the loop ends only with the process.
  while (queue_.Next(&tag, &ok)) {
    taken_over(tag);
    static_cast<CompletionOp*>(tag)->complete(ok);
  }
}

}  // namespace tolvek_protocol
