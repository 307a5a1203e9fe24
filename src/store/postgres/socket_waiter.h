// SocketWaiter: waits for a socket to become readable or writable, and
// stops waiting as soon as a CancelToken is cancelled.
//
// libpq is driven in its asynchronous mode so that a caller blocked on the
// network (connecting, or waiting for a query's answer) can give up at
// once when cancelled, even when the server never answers. The waiter owns
// an eventfd that the token's cancellation callback signals; `wait` polls
// the socket and the eventfd together. If no eventfd can be made (the
// process is out of descriptors), waits fall back to short polls that
// re-check the token.
//
// One waiter serves one thread's sequence of waits; it is not shared.
// The cancellation callback only writes to the eventfd, so it is short
// and never blocks, as cancellation callbacks must be.
#pragma once

#include "runtime/cancel.h"

namespace tolvek_store {

class SocketWaiter {
 public:
  explicit SocketWaiter(const tolvek_runtime::CancelToken& token);
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;
  ~SocketWaiter();

  enum class Outcome { kReady, kCancelled, kFailed };

  // Waits until `fd` is ready for `events` (POLLIN or POLLOUT), or has an
  // error or hang-up pending (kReady: the caller's next libpq call reports
  // it), or the token is cancelled (kCancelled). kFailed leaves errno set.
  Outcome wait(int fd, short events);

 private:
  const tolvek_runtime::CancelToken token_;
  int event_fd_ = -1;
  tolvek_runtime::CancelRegistration registration_;  // after event_fd_: released first
};

}  // namespace tolvek_store
