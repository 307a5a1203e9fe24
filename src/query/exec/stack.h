// A larger stack for deep evaluation: runs a function on a helper thread
// whose stack is kDeepStackBytes large and waits for it to finish.
//
// The caller blocks for the whole call, so the function may use the
// caller's (thread-confined) state: handing the function over and back
// orders every access. Only the stack moves; no two threads run the
// evaluation at once.
//
// Helpers are kept for later calls (a few, process-wide), so a call costs
// a hand-over, not a thread start. A helper returns its stack's deep pages
// to the system after each call. A forked child starts new helpers.
#pragma once

#include <cstddef>
#include <functional>

namespace tolvek_query::exec {

// The stack size of the helper thread.
inline constexpr size_t kDeepStackBytes = size_t{256} << 20;

// False when no thread could be started (the function did not run). What
// the function throws is rethrown here, on the caller's thread.
bool run_on_deep_stack(const std::function<void()>& fn);

// True on a helper thread of run_on_deep_stack.
bool on_deep_stack();

}  // namespace tolvek_query::exec
