// ScriptedGrpcServer: a real gRPC server on loopback TCP or a Unix socket
// that answers any method from a script and records what it received.
//
// Every call is read as raw bytes (one request message), so tests can check
// the exact wire form the client wrote. The reply of a method is a list of
// raw messages followed by a status; a method without a script ends with
// UNIMPLEMENTED. Optional TLS from a PEM key and certificate.
//
// Thread-safety: the script and the records are guarded by a mutex; tests
// may script and read from any thread while calls run.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

namespace tolvek_test {

struct ScriptedReply {
  std::vector<std::string> messages;  // raw message bytes, sent in order
  grpc::Status status = grpc::Status::OK;
  std::chrono::milliseconds delay{0};  // before the first message
  bool hang = false;                   // never answer; the call ends when cancelled
};

struct RecordedCall {
  std::string method;
  std::string request;                     // raw bytes of the request message
  std::vector<std::string> authorization;  // every "authorization" value, in order
};

struct ServerTls {
  std::string key_pem;
  std::string cert_pem;
};

class ScriptedGrpcServer {
 public:
  // Listens on `address` ("127.0.0.1:0" picks a free port; "unix:/path").
  explicit ScriptedGrpcServer(std::string address = "127.0.0.1:0",
                              std::optional<ServerTls> tls = std::nullopt);
  ~ScriptedGrpcServer();

  // "http://127.0.0.1:<port>" for a TCP address, the address itself otherwise.
  const std::string& endpoint() const { return endpoint_; }
  int port() const { return port_; }

  void script(const std::string& method, ScriptedReply reply);
  std::vector<RecordedCall> calls() const;

  class Service;

 private:
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string endpoint_;
  int port_ = 0;
};

// Serialises a generated message for a script.
template <class M>
std::string bytes_of(const M& message) {
  return message.SerializeAsString();
}

}  // namespace tolvek_test
