// Loopback helpers for connection tests that need a peer which is not a
// gRPC server: a listener that accepts connections and never says a word
// (a TLS or HTTP/2 handshake against it never completes), and a port where
// nothing listens (connections are refused at once).
//
// SilentListener owns its socket and accepting thread; the destructor
// closes every accepted connection. Thread safety: construct and destroy
// on one thread; port() from any.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace tolvek_test {

class SilentListener {
 public:
  SilentListener();  // on 127.0.0.1, a free port; aborts if it cannot bind
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens now.
int refused_port();

}  // namespace tolvek_test
