#include "store/postgres/socket_waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tolvek_store {

SocketWaiter::SocketWaiter(const tolvek_runtime::CancelToken& token) : token_(token) {
  // A token that can never be cancelled needs no wake-up channel.
  if (!token.can_be_cancelled()) return;
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd_ < 0) return;
  const int fd = event_fd_;
  registration_ = token.on_cancel([fd] {
    const std::uint64_t one = 1;
    // Cannot fail in a way that matters: the counter only has to be non-zero.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
}

SocketWaiter::~SocketWaiter() {
  registration_.reset();  // waits for a running callback before the fd goes
  if (event_fd_ >= 0) ::close(event_fd_);
}

SocketWaiter::Outcome SocketWaiter::wait(int fd, short events) {
  // Without an eventfd, a cancellable token is re-checked at this interval.
  const int fallback_ms = token_.can_be_cancelled() && event_fd_ < 0 ? 50 : -1;
  for (;;) {
    if (token_.is_cancelled()) return Outcome::kCancelled;
    pollfd fds[2] = {{fd, events, 0}, {event_fd_, POLLIN, 0}};
    const nfds_t count = event_fd_ >= 0 ? 2 : 1;
    const int n = ::poll(fds, count, fallback_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome::kFailed;
    }
    if (count == 2 && fds[1].revents != 0) return Outcome::kCancelled;
    if (fds[0].revents != 0) return Outcome::kReady;
  }
}

}  // namespace tolvek_store
