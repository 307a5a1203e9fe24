// PgCancelRequest: asks the server to stop the statement running on one
// connection, with a time limit, and without anyone waiting for it.
//
// The request is the protocol's own: a new connection to the server's
// address carrying the backend's process id and secret key, which the
// server closes once it has acted on it. libpq 15's PQcancel makes it on the
// calling thread and then waits, with no time limit, for that close: a
// server that accepts connections but never answers (stopped, or swamped)
// would hold the thread and the request's socket for as long as it stays
// so. Here the request is a task of the asynchronous runtime: it holds no
// thread while it waits, and after `kTimeLimit` it gives up and closes its
// socket. The request has reached the server's host by then, so a server
// that wakes later still acts on it.
//
// `of` takes what the request needs from an open connection, so the
// connection may be closed before the request goes. libpq before 17 has no
// accessor for the secret key: it is read from the leading fields of libpq's
// PGcancel (PQgetCancel), which are the same in libpq 15 to 17, and only
// when the process id found beside it is the connection's (PQbackendPID).
// With another libpq, or a connection without a backend, there is no
// request: the caller closes the connection all the same, and the statement
// runs to its end on the server.
//
// Plain value; `send` may be called from any thread and never blocks.
#pragma once

#include <libpq-fe.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace tolvek_store {

class PgCancelRequest {
 public:
  // How long the request waits for the server to close it.
  static constexpr std::chrono::seconds kTimeLimit{5};

  // The request for the statement running on `conn`, or none (see above).
  static std::optional<PgCancelRequest> of(PGconn* conn);

  // Starts the request, detached, on the global asynchronous runtime. When
  // no task can be started, nothing is sent.
  void send() const;

 private:
  PgCancelRequest() = default;

  sockaddr_storage address_{};
  socklen_t address_size_ = 0;
  std::int32_t backend_pid_ = 0;
  std::int32_t secret_key_ = 0;
};

}  // namespace tolvek_store
