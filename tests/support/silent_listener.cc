/*
 * Provides loopback sockets for tests that need a silent or a refusing peer. A thread polls the
 * listening socket together with a wake pipe, and keeps each accepted connection open without
 * reading or writing. The destructor writes a byte to the pipe and joins the thread before it
 * touches the connections, so their list needs no lock.
 */
#include "tests/support/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tolvek_test {

namespace {

// A socket bound to 127.0.0.1 on a free port, and that port.
int bind_loopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, which lets the kernel choose a free one; getsockname then
  // reads the choice back into `addr`.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("silent listener: bind");
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

SilentListener::SilentListener() {
  fd_ = bind_loopback(&port_);
  if (listen(fd_, 16) != 0 || pipe(wake_) != 0) {
    std::perror("silent listener: listen");
    std::abort();
  }
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      // Tested before the listening socket, so a stop wins over connections still waiting to be
      // accepted.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          conns_.push_back(c);
          accepted_.fetch_add(1);
        }
      }
    }
  });
}

SilentListener::~SilentListener() {
  const char b = 0;
  if (write(wake_[1], &b, 1) != 1) std::abort();
  thread_.join();
  for (int c : conns_) close(c);
  close(fd_);
  close(wake_[0]);
  close(wake_[1]);
}

int refused_port() {
  int port = 0;
  // The socket was bound but never listened, and closing it frees the number; another process
  // could take the port later.
  close(bind_loopback(&port));
  return port;
}

}  // namespace tolvek_test
