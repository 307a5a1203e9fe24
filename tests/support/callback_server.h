// CallbackServer: a gRPC server on loopback that spends no thread per
// call, for tests and benchmarks with thousands of calls at once. Every
// call of any method either gets `answer` and OK at once, or (without an
// answer) is held open until the client cancels it or the server stops.
//
// Ownership: owns its gRPC server; the destructor cancels held calls and
// stops. Thread safety: the counters may be read from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

namespace tolvek_test {

class CallbackServer {
 public:
  explicit CallbackServer(std::optional<std::string> answer = std::nullopt);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  // Calls begun, and calls the client cancelled, so far.
  int started() const { return started_.load(); }
  int cancelled() const { return cancelled_->load(); }

 private:
  class Service;
  std::optional<std::string> answer_;
  std::atomic<int> started_{0};
  // Shared with the calls: the library may run a call's last callbacks
  // after the server is gone.
  std::shared_ptr<std::atomic<int>> cancelled_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string endpoint_;
};

}  // namespace tolvek_test
