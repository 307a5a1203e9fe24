// A scripted gRPC server on loopback (the test-server library's) and the
// three protocol clients on one channel to it, for the client tests of this
// module.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "common/hex.h"
#include "protocol/clients.h"
#include "protocol/receive_limit.h"
#include "tests/support/scripted_server.h"

namespace tolvek_test {

inline std::string hex_bytes(std::string_view text) {
  auto bytes = unhex(text);
  return std::string(bytes.begin(), bytes.end());
}

inline std::string to_hex(std::string_view bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A script that sends `messages` in order, then ends with `status`.
inline Script replying(const std::vector<std::string>& messages, const grpc::Status& status) {
  Script script;
  for (const auto& m : messages) script.send(m);
  return script.finish(status);
}

class ClientFixture {
 public:
  explicit ClientFixture(std::optional<std::string> token = std::nullopt)
      : channel_(grpc::CreateCustomChannel(server.endpoint(), grpc::InsecureChannelCredentials(),
                                           tolvek_protocol::client_channel_arguments())),
        catalog(channel_, tolvek_protocol::TokenInterceptor(token)),
        transactor(channel_, tolvek_protocol::TokenInterceptor(token)),
        peer(channel_, tolvek_protocol::TokenInterceptor(token)) {}

  // The one request the server recorded, as spaced upper-case hex.
  std::string only_request_hex() const {
    auto calls = server.calls();
    if (calls.size() != 1) return "calls: " + std::to_string(calls.size());
    return to_hex(calls[0].request);
  }

  ScriptedServer server;

 private:
  std::shared_ptr<grpc::Channel> channel_;

 public:
  tolvek_protocol::CatalogClient catalog;
  tolvek_protocol::TransactorClient transactor;
  tolvek_protocol::PeerServerClient peer;
};

}  // namespace tolvek_test
