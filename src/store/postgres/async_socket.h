// async_wait_socket: a coroutine's wait for libpq's socket, on the
// runtime's I/O driver.
//
// It waits until the socket is readable or writable (or has an error or
// hang-up pending, which libpq's next call reports), holding no thread, and
// stops waiting at once when the coroutine's cancellation slot is
// cancelled. It never throws for a cancellation: libpq still owns the connection (and perhaps
// a statement in flight), so the caller must decide what becomes of it
// (send a cancel request, discard the connection) instead of being
// unwound. A coroutine whose slot was cancelled before the wait gets
// kCancelled without waiting.
//
// The socket stays libpq's: it is watched through a stream_descriptor
// made for this one wait and released (not closed) after it, since libpq
// may replace the socket between waits while it connects.
//
// Awaited from a coroutine of an AsyncRuntime, on its strand.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

namespace tolvek_store {

struct SocketWait {
  enum class Outcome { kReady, kCancelled, kFailed };
  Outcome outcome = Outcome::kReady;
  std::string failure;  // why the wait failed (kFailed)
};

asio::awaitable<SocketWait> async_wait_socket(int fd, bool for_write);

}  // namespace tolvek_store
