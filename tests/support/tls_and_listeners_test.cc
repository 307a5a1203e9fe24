// TLS on the test servers (a custom CA and server name), and the loopback
// peers that are not gRPC servers.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>

#include "protocol/tolvek.grpc.pb.h"
#include "tests/support/messages.h"
#include "tests/support/scripted_server.h"
#include "tests/support/silent_listener.h"
#include "tests/support/test_certs.h"

namespace tolvek_test {
namespace {

using namespace std::chrono_literals;

// The deadline is an absolute time fixed just before the call, so it covers connecting, any TLS
// handshake and the answer together. A peer that never answers therefore ends the call with
// DEADLINE_EXCEEDED instead of hanging the test.
grpc::Status sync_over(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds deadline) {
  auto stub = tolvek::v1::Transactor::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  tolvek::v1::SyncResponse resp;
  return stub->Sync(&ctx, {}, &resp);
}

// The endpoint is a loopback address, while the certificate is made for tolvek.test. The override
// makes the client check the certificate against that name, so the CA is the only thing that
// differs between the two TLS calls.
std::shared_ptr<grpc::Channel> tls_channel(const std::string& endpoint, const std::string& ca) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = ca;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("tolvek.test");
  return grpc::CreateCustomChannel(endpoint, grpc::SslCredentials(opts), args);
}

TEST(TlsTest, CustomCaAndServerNameConnectAndAWrongCaFails) {
  std::string why;
  auto certs = TestCertificates::make("tolvek.test", &why);
  if (!certs) GTEST_SKIP() << why;
  ScriptedServer server(ListenOn{"127.0.0.1:0", ServerTls{certs->server_cert_pem, certs->server_key_pem}});
  server.set_standing(paths::kSync, Script().send(msg::sync_response(3)));

  EXPECT_TRUE(sync_over(tls_channel(server.endpoint(), certs->ca_pem), 10s).ok());
  const auto wrong = sync_over(tls_channel(server.endpoint(), certs->other_ca_pem), 10s);
  EXPECT_EQ(wrong.error_code(), grpc::StatusCode::UNAVAILABLE);
  // A plaintext client does not get through either.
  EXPECT_FALSE(
      sync_over(grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials()), 2s).ok());
  // Three calls were tried but one is recorded: the wrong CA and the plaintext client both fail
  // before a request reaches the server's handlers.
  EXPECT_EQ(server.calls(paths::kSync).size(), 1u);
}

TEST(TestCertificatesTest, RefusesNamesThatAreNotPlainDns) {
  std::string why;
  EXPECT_FALSE(TestCertificates::make("a b", &why).has_value());
  EXPECT_EQ(why, "server name must be a plain DNS name");
}

TEST(SilentListenerTest, AcceptsButNeverAnswers) {
  SilentListener silent;
  const auto start = std::chrono::steady_clock::now();
  const auto status = sync_over(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(silent.port()), grpc::InsecureChannelCredentials()),
      500ms);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The deadline is set on the system clock and measured here on the steady clock, so the floor is
  // 50ms under the 500ms deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
  EXPECT_GE(silent.accepted(), 1);
}

// A call that does not wait for readiness fails as soon as its connection is refused. UNAVAILABLE,
// rather than DEADLINE_EXCEEDED, shows that the 5s deadline was not what ended it.
TEST(SilentListenerTest, RefusedPortFailsAtOnce) {
  const auto status = sync_over(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(refused_port()), grpc::InsecureChannelCredentials()),
      5s);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace tolvek_test
