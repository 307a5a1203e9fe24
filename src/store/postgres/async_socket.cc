#include "store/postgres/async_socket.h"

#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvek_store {

asio::awaitable<SocketWait> async_wait_socket(int fd, bool for_write) {
  // Checked with no suspension before the wait starts: Asio would throw at
  // the wait for a slot already cancelled, unwinding past libpq.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return SocketWait{SocketWait::Outcome::kCancelled, {}};
  }
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor socket(ex);
  asio::error_code error;
  socket.assign(fd, error);
  if (error) co_return SocketWait{SocketWait::Outcome::kFailed, error.message()};
  // libpq keeps its socket whatever ends the wait.
  struct Release {
    asio::posix::stream_descriptor& socket;
    ~Release() { socket.release(); }
  } release{socket};

  const auto type =
      for_write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
  auto [waited] = co_await socket.async_wait(type, asio::experimental::as_tuple(asio::use_awaitable));
  if (!waited) co_return SocketWait{};
  if (waited == asio::error::operation_aborted) {
    co_return SocketWait{SocketWait::Outcome::kCancelled, {}};
  }
  co_return SocketWait{SocketWait::Outcome::kFailed, waited.message()};
}

}  // namespace tolvek_store
