// TestServer: a real gRPC server on loopback (TCP or a Unix-domain socket)
// for the tests of the client layers. It serves any method path through a
// handler the owner registers (see scripted.h and toy_transactor.h for the
// ones this library offers); a path without a handler answers UNIMPLEMENTED.
//
// Every call is recorded before its handler runs: the method path, the raw
// request bytes, the `authorization` metadata values it carried and the
// compression algorithms it accepts.
//
// Ownership: the server owns its gRPC server, the handler threads and the
// call log. stop() (also run by the destructor) cancels the calls in flight,
// waits for their handlers to return, and frees the port or socket file.
// Thread safety: the call log may be read from any thread while calls run;
// stop() is meant for the owner's thread (the one that destroys the server).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/call.h"

namespace tolvek_test {

struct RecordedCall {
  std::string method;
  std::string request;
  std::vector<std::string> authorization;
  // The compression algorithms the client's grpc-accept-encoding header
  // offers, by name ("identity", "deflate", "gzip").
  std::vector<std::string> accept_encoding;
};

struct ServerTls {
  std::string cert_chain_pem;
  std::string private_key_pem;
};

struct ListenOn {
  // "127.0.0.1:0" picks a free port; "unix:/path" listens on a socket file.
  std::string address = "127.0.0.1:0";
  std::optional<ServerTls> tls;
};

using Handler = std::function<void(Call&)>;

class TestServer {
 public:
  // Starts serving `handlers` (method path -> handler) at once. Aborts the
  // process when the address cannot be bound (a test-setup failure).
  TestServer(ListenOn listen, std::map<std::string, Handler> handlers);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The bound TCP port (0 for a Unix socket).
  int port() const { return port_; }
  // What a client connects to: "127.0.0.1:<port>" or "unix:<path>".
  const std::string& endpoint() const { return endpoint_; }

  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(const std::string& method) const;
  void clear_calls();

  // Cancels the calls in flight, joins their handlers, stops listening.
  // Idempotent.
  void stop();

 private:
  class Service;
  void record(const Call& call);

  std::map<std::string, Handler> handlers_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string endpoint_;
  mutable std::mutex log_mu_;
  std::vector<RecordedCall> log_;
};

}  // namespace tolvek_test
