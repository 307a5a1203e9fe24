#include "store/async_cancel.h"

#include <memory>
#include <variant>

#include "runtime/async_wait.h"

namespace tolvek_store {

asio::awaitable<void> async_until_cancelled(tolvek_runtime::CancelToken token) {
  // Lives in this frame, so it outlives every run of its callback; the
  // callback holds the waiter (and so this suspended coroutine) until the
  // token fires or the wait is cancelled, which resets the registration.
  tolvek_runtime::CancelRegistration registration;
  co_await tolvek_runtime::detail::suspend<std::monostate>(
      [&](std::shared_ptr<tolvek_runtime::detail::AsyncWaiter<std::monostate>> w) {
        w->on_cancel = [&registration] { registration.reset(); };
        registration = token.on_cancel([w] {
          if (w->claim()) w->resume(std::monostate());
        });
      });
}

}  // namespace tolvek_store
