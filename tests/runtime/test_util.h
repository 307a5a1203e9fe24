// Helpers shared by the runtime tests.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/eventually.h"
#include "runtime/cancel.h"

namespace tolvek_runtime::testing {

// Blocks the calling thread until `token` is cancelled.
inline void block_until_cancelled(const CancelToken& token) {
  std::mutex mu;
  std::condition_variable cv;
  // The callback takes `mu` before notifying, so the wait below cannot
  // miss it between its check and its sleep.
  CancelRegistration woken = token.on_cancel([&] {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return token.is_cancelled(); });
}

// Polls until a condition holds, with a generous bound (see eventually.h).
using tolvek_test::eventually;

}  // namespace tolvek_runtime::testing
