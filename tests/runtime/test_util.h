// Helpers shared by the runtime tests.
#pragma once

#include <mutex>

#include "common/eventually.h"
#include "runtime/cancel.h"
#include "runtime/condition.h"
#include "runtime/runtime.h"
#include "runtime/sleep.h"

namespace tolvek_runtime::testing {

// Waits for a spawned task with a generous bound, so a hang or a lost
// wake-up fails the test instead of hanging the suite.
template <class T>
bool finishes_promptly(const JoinHandle<T>& handle) {
  Deadline deadline(CancelToken(), tolvek_test::kPatience);
  return handle.wait(deadline.token());
}

// Blocks the calling thread until `token` is cancelled (with a Deadline's
// token: until the deadline passes or its parent is cancelled).
inline void block_until_cancelled(const CancelToken& token) {
  Condition cond;
  std::mutex mu;
  std::unique_lock lock(mu);
  cond.wait(lock, token, [] { return false; });
}

// Polls until a condition holds, with a generous bound (see eventually.h).
using tolvek_test::eventually;

}  // namespace tolvek_runtime::testing
