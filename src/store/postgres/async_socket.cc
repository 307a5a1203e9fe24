#include "store/postgres/async_socket.h"

#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "runtime/strand_post.h"

namespace tolvek_store {

asio::awaitable<SocketWait> async_wait_socket(int fd, bool for_write, tolvek_runtime::CancelToken token) {
  // Checked with no suspension before the wait starts: Asio would throw at
  // the wait for a slot already cancelled, unwinding past libpq.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none || token.is_cancelled()) {
    co_return SocketWait{SocketWait::Outcome::kCancelled, {}};
  }
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::posix::stream_descriptor>(ex);
  asio::error_code error;
  socket->assign(fd, error);
  if (error) co_return SocketWait{SocketWait::Outcome::kFailed, error.message()};
  // libpq keeps its socket whatever ends the wait.
  struct Release {
    asio::posix::stream_descriptor& socket;
    ~Release() { socket.release(); }
  } release{*socket};

  // The token's callback may run on any thread: it only posts the
  // cancellation to this strand, where the wait is. It holds the socket
  // weakly: once the wait is over there is nothing to cancel. It runs at
  // most once, and the cancelling thread destroys it afterwards, so it
  // hands its executor over to the post rather than keep a copy.
  tolvek_runtime::CancelRegistration registration =
      token.on_cancel([ex, weak = std::weak_ptr<asio::posix::stream_descriptor>(socket)]() mutable {
        tolvek_runtime::post_into_strand(std::move(ex), [weak] {
          if (auto s = weak.lock()) {
            asio::error_code ignored;
            s->cancel(ignored);
          }
        });
      });
  const auto type =
      for_write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
  auto [waited] = co_await socket->async_wait(type, asio::experimental::as_tuple(asio::use_awaitable));
  registration.reset();
  if (!waited) co_return SocketWait{};
  if (waited == asio::error::operation_aborted || token.is_cancelled()) {
    co_return SocketWait{SocketWait::Outcome::kCancelled, {}};
  }
  co_return SocketWait{SocketWait::Outcome::kFailed, waited.message()};
}

}  // namespace tolvek_store
