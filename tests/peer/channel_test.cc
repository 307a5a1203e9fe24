// Opening channels to real listeners: endpoint forms, eager connect and its
// failures, TLS with a custom CA, and the transactor client's token.
#include "peer/channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <grpcpp/create_channel.h>

#include "common/run_to_end.h"
#include "peer/endpoint.h"
#include "protocol/receive_limit.h"
#include "runtime/async_runtime.h"
#include "runtime/cancel.h"
#include "runtime/manual_clock.h"
#include "tests/support/messages.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_certs.h"

namespace tolvek_peer {
namespace {

using Clock = std::chrono::steady_clock;
using tolvek_test::ListenOn;
using tolvek_test::run_to_end;
using tolvek_test::Script;
using tolvek_test::ScriptedServer;

// A script that answers one empty message and OK.
Script empty_answer() { return Script().send("").finish(grpc::Status::OK); }

// The "http://" endpoint of a server on a TCP port.
std::string http_endpoint(const ScriptedServer& server) { return "http://" + server.endpoint(); }

// A TCP listener on loopback that accepts connections (in the kernel's
// backlog) and never reads or writes: a peer that never completes a
// handshake. Closing it afterwards gives a port that refuses.
class SilentListener {
 public:
  // The port in addr is left at 0, so the kernel picks a free one at bind; getsockname can tell
  // which only after that.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(); }
  // Resets the descriptor, so a second call, such as the destructor's after a test closed the
  // listener early, does not close a number that may by then belong to another file.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Accepts one connection from the backlog (-1 when none comes in time).
  int accept_one(std::chrono::milliseconds within) {
    // Splits the limit into whole seconds and the rest in microseconds: 1500 ms gives 1 s and
    // 500000 us. On Linux the receive timeout of a listening socket also bounds accept.
    timeval tv{static_cast<time_t>(within.count() / 1000),
               static_cast<suseconds_t>(within.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The caller owns the returned descriptor and has to close it.
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The process id keeps test processes that run side by side apart; within one process each test
// has to pass a name of its own.
std::string socket_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()) + ".sock"))
      .string();
}

// A Sync call through a client made on `channel`; true when it answered.
bool sync_works(const std::shared_ptr<grpc::Channel>& channel) {
  auto client = make_client(channel, std::nullopt);
  return run_to_end(client.async_sync({})).ok();
}

TEST(ParseEndpoint, Forms) {
  struct Case {
    const char* text;
    bool ok;
    const char* what;  // path, or scheme|host|port
  };
  const Case cases[] = {
      {"unix:///tmp/tx.sock", true, "/tmp/tx.sock"},
      {"unix:/tmp/tx.sock", true, "/tmp/tx.sock"},
      {"unix:rel.sock", true, "rel.sock"},
      {"http://127.0.0.1:50051", true, "http|127.0.0.1|50051"},
      {"https://tx.example.com", true, "https|tx.example.com|"},
      {"http://[::1]:7/path?q", true, "http|[::1]|7"},
      {"localhost:50051", true, "|localhost|50051"},
      {"a b", false, ""},
      {"", false, ""},
      {"http://host:99999", false, ""},
      {"http://host:x", false, ""},
      {"http://ho\"st", false, ""},
      {"http://h\xc3\xa9", false, ""},
      {"http://", false, ""},
      {"1http://host", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_endpoint(c.text);
    ASSERT_EQ(parsed.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(parsed.error(), "invalid URI");
      // A refused text has no parsed value to look at.
      continue;
    }
    // The kind decides which fields are compared, and so which of its two shapes the expected text
    // has.
    if (parsed->kind == ParsedEndpoint::Kind::UnixSocket) {
      EXPECT_EQ(parsed->path, c.what);
    } else {
      EXPECT_EQ(parsed->scheme + "|" + parsed->host + "|" + parsed->port.value_or(""), c.what);
    }
  }
}

// Everything between the scheme and the last @ of the authority is replaced by three stars, so a
// password that itself contains an @ is hidden whole. An @ in a path, a query or a socket path is
// no user information and stays. Text that is not a valid endpoint is masked too, as it can still
// hold a password.
TEST(RedactedEndpoint, UserInformationIsNeverShown) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"http://user:pw@127.0.0.1:50051", "http://***@127.0.0.1:50051"},
      {"https://user@tx.example.com/p?q#f", "https://***@tx.example.com/p?q#f"},
      {"http://user:pw@[::1]:7/path", "http://***@[::1]:7/path"},
      {"http://u:p@ss@host", "http://***@host"},
      {"user:pw@localhost:50051", "***@localhost:50051"},
      {"a b:pw@host", "***@host"},
      {"http://[::1]:7", "http://[::1]:7"},
      {"http://host/a@b?c@d", "http://host/a@b?c@d"},
      {"localhost:50051", "localhost:50051"},
      {"unix:/tmp/a@b.sock", "unix:/tmp/a@b.sock"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redacted_endpoint(c.text), c.shown);
  }
}

// Goes through several ways to fail, among them a refused connection and an unsupported scheme,
// with the secret once as password and once as the user name.
TEST(OpenChannel, FailureTextsNeverShowUserInformation) {
  SilentListener listener;
  const std::string authority = listener.endpoint().substr(std::string("http://").size());
  // Takes what follows the last colon, to build the IPv6 variant with the same port.
  const std::string port = authority.substr(authority.rfind(':') + 1);
  listener.close();  // the port now refuses
  const std::string secret = "s3cr3t";
  const std::vector<std::string> endpoints = {
      "http://user:" + secret + "@" + authority,  "http://" + secret + "@" + authority,
      "http://user:" + secret + "@[::1]:" + port, "user:" + secret + "@" + authority,
      "ftp://user:" + secret + "@" + authority,
  };
  for (const auto& endpoint : endpoints) {
    SCOPED_TRACE(endpoint);
    auto channel = run_to_end(async_open_channel(endpoint, std::nullopt));
    ASSERT_FALSE(channel.ok());
    std::string texts = channel.error().display();
    // display() of a transport error says just "transport error"; the detail, where an endpoint
    // would be quoted, is in the cause. The cause is asked for on this kind alone.
    if (channel.error().kind() == PeerError::Kind::Transport)
      texts += channel.error().transport_error().cause();
    EXPECT_EQ(texts.find(secret), std::string::npos) << texts;
  }
}

// Text that cannot be parsed is the caller's mistake and is reported as a protocol error, unlike
// an endpoint that parses but cannot be reached.
TEST(OpenChannel, BadEndpointIsProtocolErrorAndConnectsNothing) {
  for (const char* text : {"a b", ""}) {
    auto channel = run_to_end(async_open_channel(text, ConnectConfig::make(text, "db")));
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.error().kind(), PeerError::Kind::Protocol);
    EXPECT_EQ(channel.error().protocol_text(), "bad endpoint: invalid URI");
    EXPECT_EQ(channel.error().display(), "protocol error: bad endpoint: invalid URI");
  }
}

// These three parse, so they get past the endpoint check and fail as transport errors: no scheme,
// a scheme other than http or https, and https without TLS settings. The server is up, so a closed
// port cannot be the reason.
TEST(OpenChannel, UnsupportedEndpointsAreTransportErrors) {
  ScriptedServer server;
  std::string authority = server.endpoint();
  for (std::string text : {authority, "ftp://" + authority, "https://" + authority}) {
    SCOPED_TRACE(text);
    auto channel = run_to_end(async_open_channel(text, std::nullopt));
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.error().kind(), PeerError::Kind::Transport);
    EXPECT_EQ(channel.error().display(), "transport error");
  }
}

// The channel is READY before any call is made on it. GetState(false) merely reports the state;
// with true it would itself ask an idle channel to connect.
TEST(OpenChannel, HttpEndpointConnectsEagerly) {
  ScriptedServer server;
  server.set_standing("/tolvek.v1.Transactor/Sync", empty_answer());
  auto channel =
      run_to_end(async_open_channel(http_endpoint(server), ConnectConfig::make(http_endpoint(server), "db")));
  ASSERT_TRUE(channel.ok()) << channel.error().transport_error().cause();
  EXPECT_EQ((*channel)->GetState(false), GRPC_CHANNEL_READY);
  EXPECT_TRUE(sync_works(*channel));
}

TEST(OpenChannel, BothUnixFormsConnect) {
  std::string path = socket_path("tolvek-channel-");
  // Removes a socket file left behind by an earlier process that had the same id.
  std::filesystem::remove(path);
  ScriptedServer server(ListenOn{"unix:" + path, std::nullopt});
  server.set_standing("/tolvek.v1.Transactor/Sync", empty_answer());
  for (std::string text : {"unix://" + path, "unix:" + path}) {
    SCOPED_TRACE(text);
    auto channel = run_to_end(async_open_channel(text, std::nullopt));
    ASSERT_TRUE(channel.ok()) << channel.error().display();
    EXPECT_TRUE(sync_works(*channel));
  }
  // One call for each form: both texts led to this server.
  EXPECT_EQ(server.calls().size(), 2u);
}

// The address a test server listens on for the socket at `path`: the
// server's library reads it as a URI, so the path goes percent-encoded.
std::string listen_address(const std::string& path) {
  // Example: the % in a%41.sock is escaped as %25, giving a%2541.sock, which the library decodes
  // back to the real file name.
  std::string out = "unix:";
  // The byte is read as unsigned because isalnum is undefined for negative values and %02X would
  // print a negative char with extra digits.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// A client endpoint's path is a file name and not a URI: a%41.sock must not be decoded to aA.sock,
// and # or ? must not cut it short. The server side needs listen_address for the same names,
// because there the text is read as a URI.
TEST(OpenChannel, UnixSocketPathIsTakenVerbatim) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tolvek-unix-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  struct Case {
    std::string socket;    // the file the server listens on
    std::string endpoint;  // the text that names it
  };
  const std::vector<Case> cases = {
      {dir + "/a%41.sock", "unix:" + dir + "/a%41.sock"},
      {dir + "/b#c.sock", "unix:" + dir + "/b#c.sock"},
      {dir + "/d?e.sock", "unix://" + dir + "/d?e.sock"},
      {dir + "/f g.sock", "unix:" + dir + "/f g.sock"},
      // Four slashes: the path after the first two is //dir/h.sock, the
      // same file as /dir/h.sock.
      {dir + "/h.sock", "unix:////" + dir.substr(1) + "/h.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    std::filesystem::remove(c.socket);
    ScriptedServer server(ListenOn{listen_address(c.socket), std::nullopt});
    // Makes sure the server really created the file under the literal name, so that a failure
    // below can be put down to the client.
    ASSERT_TRUE(std::filesystem::is_socket(c.socket));
    server.set_standing("/tolvek.v1.Transactor/Sync", empty_answer());
    auto channel = run_to_end(async_open_channel(c.endpoint, std::nullopt));
    EXPECT_TRUE(channel.ok()) << channel.error().display();
    // Goes on to the next case instead of leaving the test, so the others still run and the
    // directory is removed at the end.
    if (!channel.ok()) continue;
    EXPECT_TRUE(sync_works(*channel));
    // Each case has a server of its own, so the count starts from zero.
    EXPECT_EQ(server.calls().size(), 1u);
  }
  std::filesystem::remove_all(dir);
}

// The listener serves to find a port number; once it is closed the kernel refuses connections
// there. The bound of one second lies far below the connect timeout, so a failure that came from
// the timeout would not pass.
TEST(OpenChannel, RefusedPortFailsAtOnce) {
  SilentListener listener;
  std::string endpoint = listener.endpoint();
  listener.close();
  auto started = Clock::now();
  auto channel = run_to_end(async_open_channel(endpoint, std::nullopt));
  auto took = Clock::now() - started;
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().kind(), PeerError::Kind::Transport);
  EXPECT_LT(took, std::chrono::seconds(1));
  // A second channel to the same address does not inherit a back-off.
  started = Clock::now();
  EXPECT_FALSE(run_to_end(async_open_channel(endpoint, std::nullopt)).ok());
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
}

// gRPC can share one connection attempt between channels that have the same target and arguments,
// and with it the back-off after a failure. The test holds an older channel in that state and
// requires a new one to connect without waiting for it.
TEST(OpenChannel, NewChannelConnectsRightAfterAnOldOneWasRefused) {
  std::string path = socket_path("tolvek-backoff-");
  std::filesystem::remove(path);
  // No socket file exists yet, so this attempt fails.
  ASSERT_FALSE(run_to_end(async_open_channel("unix:" + path, std::nullopt)).ok());
  // An older channel to the same address, still alive and backing off.
  auto older = grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(),
                                         tolvek_protocol::client_channel_arguments());
  // Passing true asks the idle channel to connect; creating it does not.
  auto state = older->GetState(true);
  // Waits until the failure has been seen, as the back-off starts there. WaitForStateChange
  // returns false at its deadline, which ends the test instead of hanging it.
  while (state != GRPC_CHANNEL_TRANSIENT_FAILURE) {
    ASSERT_TRUE(older->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::seconds(5)));
    state = older->GetState(true);
  }
  // Starts listening only now, while the older channel is backing off.
  ScriptedServer server(ListenOn{"unix:" + path, std::nullopt});
  auto started = Clock::now();
  auto channel = run_to_end(async_open_channel("unix:" + path, std::nullopt));
  ASSERT_TRUE(channel.ok()) << channel.error().transport_error().cause();
  // gRPC's first back-off is about one second by default, so less than half a second shows that it
  // was not waited out.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
}

// The kernel accepts the TCP connection but nobody answers the TLS handshake, so nothing but the
// timeout can end the attempt. The manual clock lets the test step up to the deadline without
// spending the ten seconds.
TEST(OpenChannel, ListenerThatNeverCompletesTlsFailsAfterTheConnectTimeout) {
  using namespace std::chrono_literals;
  SilentListener listener;
  tolvek_runtime::ManualClock clock;
  // Runs on another thread, since run_to_end blocks until the connect ends and this thread has to
  // move the clock. The listener and the clock are used by reference and are declared first, so
  // they outlive the future, whose destructor waits for the thread.
  auto connecting = std::async(std::launch::async, [&] {
    return run_to_end(async_open_channel(listener.endpoint(), TlsSettings{}, clock));
  });
  // The attempt reached the listener, so the wait has taken its deadline.
  const int conn = listener.accept_one(5s);
  ASSERT_GE(conn, 0);
  // The timer must be registered before the clock moves; otherwise its deadline would be counted
  // from the later time and the steps below would miss it.
  clock.wait_for_timers(1);
  // One millisecond short of the deadline, so the attempt must still be waiting; the next step
  // reaches it exactly.
  clock.advance(kConnectTimeout - 1ms);
  EXPECT_EQ(connecting.wait_for(100ms), std::future_status::timeout) << "gave up before the connect timeout";
  clock.advance(1ms);
  // The wait follows the clock it was given: it ends now, not 10 s later.
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  auto channel = connecting.get();
  ::close(conn);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error().kind(), PeerError::Kind::Transport);
  EXPECT_EQ(channel.error().transport_error().cause(),
            "connecting to " + listener.endpoint() + " timed out after 10 s");
}

// Runs `op` as a task and cancels the task after `delay`; the task's outcome.
template <class T>
tolvek_core::Result<T, tolvek_runtime::RuntimeError> cancelled_after(asio::awaitable<T> op,
                                                                     std::chrono::milliseconds delay) {
  // The result has two layers when the operation itself returns a Result: the outer one tells
  // whether the task ran to its end or was cancelled, the inner one how the operation went.
  auto task = tolvek_runtime::spawn_async(std::move(op));
  // Real time, meant to let the operation get into its wait before it is cancelled.
  std::this_thread::sleep_for(delay);
  task.cancel();
  EXPECT_TRUE(task.wait_for(tolvek_test::kPatience));
  return task.join();
}

// The error checked here is the task's own, kCancelled, and not a PeerError: a cancelled connect
// yields no connect result at all.
TEST(OpenChannel, CancellingEndsTheConnectWait) {
  SilentListener listener;
  auto started = Clock::now();
  auto channel =
      cancelled_after(async_open_channel(listener.endpoint(), TlsSettings{}), std::chrono::milliseconds(100));
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error(), tolvek_runtime::RuntimeError::kCancelled);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
}

// The connect run as a task: no thread held
// while it waits, its timeout on the given clock, and both cancellation
// routes ending it at once.
using ChannelOutcome = tolvek_core::Result<std::shared_ptr<grpc::Channel>, PeerError>;

TEST(AsyncOpenChannel, ConnectsAndRefusedFailsAtOnce) {
  ScriptedServer server;
  auto ok = run_to_end(async_open_channel(http_endpoint(server), std::nullopt));
  ASSERT_TRUE(ok.ok()) << ok.error().transport_error().cause();
  EXPECT_EQ((*ok)->GetState(false), GRPC_CHANNEL_READY);

  SilentListener listener;
  std::string endpoint = listener.endpoint();
  listener.close();
  auto started = Clock::now();
  auto refused = run_to_end(async_open_channel(endpoint, std::nullopt));
  ASSERT_FALSE(refused.ok());
  // A refusal and a timeout have different causes: "failed" here, "timed out after 10 s" in the
  // timeout tests.
  EXPECT_EQ(refused.error().transport_error().cause(), "connecting to " + endpoint + " failed");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));

  auto bad = run_to_end(async_open_channel("ftp://x", std::nullopt));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), PeerError::Kind::Transport);
}

// The same two steps around the deadline as in the test with run_to_end, but the connect is a
// spawned task, so no extra thread has to block on it.
TEST(AsyncOpenChannel, TimeoutFollowsTheGivenClock) {
  using namespace std::chrono_literals;
  SilentListener listener;
  tolvek_runtime::ManualClock clock;
  auto task = tolvek_runtime::spawn_async(async_open_channel(listener.endpoint(), TlsSettings{}, clock));
  const int conn = listener.accept_one(5s);
  ASSERT_GE(conn, 0);
  clock.wait_for_timers(1);
  clock.advance(kConnectTimeout - 1ms);
  // Gives a timeout that fires too early some real time to show, because the manual clock stands
  // still meanwhile.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(task.is_finished()) << "gave up before the connect timeout";
  clock.advance(1ms);
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(5)));
  auto channel = task.join();
  ::close(conn);
  // The task itself ended normally; the timeout is the inner result.
  ASSERT_TRUE(channel.ok());
  ASSERT_FALSE(channel->ok());
  EXPECT_EQ(channel->error().transport_error().cause(),
            "connecting to " + listener.endpoint() + " timed out after 10 s");
}

TEST(AsyncOpenChannel, CancellingTheTaskEndsTheWaitAtOnce) {
  using namespace std::chrono_literals;
  SilentListener listener;
  auto task = tolvek_runtime::spawn_async(async_open_channel(listener.endpoint(), TlsSettings{}));
  // Waiting for the connection proves that the attempt is under way, so the cancellation hits the
  // wait and not a task that has yet to start.
  const int conn = listener.accept_one(5s);
  ASSERT_GE(conn, 0);
  auto started = Clock::now();
  task.cancel();
  ASSERT_TRUE(task.wait_for(std::chrono::seconds(5)));
  EXPECT_LT(Clock::now() - started, 500ms);
  auto channel = task.join();
  ::close(conn);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.error(), tolvek_runtime::RuntimeError::kCancelled);
}

// Reads `conn` until the other side closes it; the time that took, or
// nothing when it stays open past `limit`.
std::optional<Clock::duration> time_to_close(int conn, Clock::duration limit) {
  // Data that arrives, such as the client's opening bytes, is read and dropped; recv returning 0
  // is the sign that the other side closed.
  const auto started = Clock::now();
  // A receive timeout of 100 ms makes recv return -1 on a silent connection, so the loop gets to
  // check the limit again.
  timeval tv{0, 100'000};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (Clock::now() - started < limit) {
    if (::recv(conn, buf, sizeof buf, 0) == 0) return Clock::now() - started;
  }
  return std::nullopt;
}

// Cancelling ends the caller's wait at once, but in plaintext the socket may stay open until the
// attempt reaches its own deadline. This bounds how long it can linger.
TEST(OpenChannel, CancelledPlaintextConnectClosesItsSocketWithinTheConnectTimeout) {
  SilentListener listener;
  const auto started = Clock::now();
  EXPECT_FALSE(
      cancelled_after(async_open_channel(listener.endpoint(), std::nullopt), std::chrono::milliseconds(200))
          .ok());
  // Works after the cancellation too, since the kernel finished the connection and holds it in the
  // backlog.
  const int conn = listener.accept_one(std::chrono::seconds(2));
  ASSERT_GE(conn, 0);
  // The attempt waits for the server's settings until its own deadline,
  // the connect timeout, not the library's default of 20 s.
  auto closed = time_to_close(conn, std::chrono::seconds(15));
  ::close(conn);
  ASSERT_TRUE(closed.has_value());
  // Counted from the start of the connect, so with a timeout of 10 s the limit is 12 s, well under
  // the library's default of 20 s.
  EXPECT_LT(Clock::now() - started, kConnectTimeout + std::chrono::seconds(2));
}

// In contrast to the plaintext case, a TLS attempt that is cancelled lets go of its socket without
// waiting for a deadline.
TEST(OpenChannel, CancelledTlsConnectClosesItsSocketAtOnce) {
  SilentListener listener;
  EXPECT_FALSE(
      cancelled_after(async_open_channel(listener.endpoint(), TlsSettings{}), std::chrono::milliseconds(200))
          .ok());
  const int conn = listener.accept_one(std::chrono::seconds(2));
  ASSERT_GE(conn, 0);
  auto closed = time_to_close(conn, std::chrono::seconds(15));
  ::close(conn);
  ASSERT_TRUE(closed.has_value());
  // Measured from the call of time_to_close, by which time the cancellation is over.
  EXPECT_LT(*closed, std::chrono::seconds(1));
}

// Shares one set of certificates among its tests. When they cannot be made, the tests are skipped
// with the reason and do not fail.
class TlsChannel : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The optional is empty when making the certificates failed, in which case why_ holds the text
    // for the skip message.
    certs_ = new std::optional<tolvek_test::TestCertificates>(
        tolvek_test::TestCertificates::make("tolvek.test", &why_));
  }
  static void TearDownTestSuite() { delete certs_; }
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, which is what lets the bodies
    // dereference the certificates unchecked.
    if (!*certs_) GTEST_SKIP() << why_;
  }
  // A null pointer until SetUpTestSuite has run; the suite owns the object and deletes it in
  // TearDownTestSuite.
  static std::optional<tolvek_test::TestCertificates>* certs_;
  static std::string why_;
};
std::optional<tolvek_test::TestCertificates>* TlsChannel::certs_ = nullptr;
std::string TlsChannel::why_;

TEST_F(TlsChannel, CustomCaWithServerNameConnectsAndCalls) {
  ScriptedServer server(
      ListenOn{"127.0.0.1:0", tolvek_test::ServerTls{(*certs_)->server_cert_pem, (*certs_)->server_key_pem}});
  server.set_standing("/tolvek.v1.Transactor/Sync", empty_answer());
  ConnectConfig config = ConnectConfig::make(http_endpoint(server), "db");
  // The server is reached by its loopback address but its certificate is made for tolvek.test, so
  // the name to verify has to be given separately.
  config.tls = TlsSettings{(*certs_)->ca_pem, "tolvek.test"};
  // With TLS settings present the http scheme is encrypted as well: the server speaks nothing but
  // TLS, and both schemes must reach it.
  for (std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    std::string endpoint = scheme + "://127.0.0.1:" + std::to_string(server.server().port());
    auto channel = run_to_end(async_open_channel(endpoint, config));
    ASSERT_TRUE(channel.ok()) << channel.error().transport_error().cause();
    EXPECT_TRUE(sync_works(*channel));
  }
}

// Each case spoils one part of the setup that works in the test above.
TEST_F(TlsChannel, WrongCaOrNameOrPlaintextFails) {
  ScriptedServer server(
      ListenOn{"127.0.0.1:0", tolvek_test::ServerTls{(*certs_)->server_cert_pem, (*certs_)->server_key_pem}});
  struct Case {
    const char* name;
    std::optional<TlsSettings> tls;
  };
  const Case cases[] = {
      {"wrong CA", TlsSettings{(*certs_)->other_ca_pem, "tolvek.test"}},
      {"wrong server name", TlsSettings{(*certs_)->ca_pem, "other.test"}},
      {"CA that is not PEM", TlsSettings{std::string("not a certificate"), "tolvek.test"}},
      {"no TLS against a TLS server", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = Clock::now();
    auto channel = run_to_end(async_open_channel(http_endpoint(server), c.tls));
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.error().kind(), PeerError::Kind::Transport);
    // Half the connect timeout: these attempts have to fail on the handshake or the settings
    // themselves, not by running out of time.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  }
}

// The first call takes the queued compressed reply and must fail, although the server sent a valid
// answer. The second gets the standing plain one on the same channel, which shows that the refusal
// did not harm the connection.
TEST(MakeClient, NoCompressionIsOfferedOrAccepted) {
  ScriptedServer server;
  // A reply the server compresses although the client offered no algorithm.
  server.enqueue("/tolvek.v1.Transactor/Sync",
                 Script().compress(GRPC_COMPRESS_GZIP).send(tolvek_test::msg::sync_response(7)));
  server.set_standing("/tolvek.v1.Transactor/Sync", Script().send(tolvek_test::msg::sync_response(7)));
  auto channel = run_to_end(async_open_channel(http_endpoint(server), std::nullopt));
  ASSERT_TRUE(channel.ok());
  auto client = make_client(*channel, std::nullopt);
  auto compressed = run_to_end(client.async_sync({}));
  EXPECT_FALSE(compressed.ok());
  if (!compressed.ok()) {
    // The status gRPC uses for a message whose compression the receiver does not support.
    EXPECT_EQ(compressed.error().error_code(), grpc::StatusCode::UNIMPLEMENTED)
        << compressed.error().error_message();
  }
  auto plain = run_to_end(client.async_sync({}));
  ASSERT_TRUE(plain.ok()) << plain.error().error_message();
  EXPECT_EQ(plain->basis_t(), 7u);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The client announces identity alone, on both calls.
  for (const auto& call : calls) EXPECT_EQ(call.accept_encoding, std::vector<std::string>{"identity"});
}

// Comparing the whole list of header values catches a token that is sent twice. The second client
// uses the same channel without a token and must send none, so the token belongs to the client and
// not to the channel.
TEST(MakeClient, CallsCarryTheTokenOnce) {
  ScriptedServer server;
  server.set_standing("/tolvek.v1.Transactor/Sync", empty_answer());
  auto channel = run_to_end(async_open_channel(http_endpoint(server), std::nullopt));
  ASSERT_TRUE(channel.ok());
  auto client = make_client(*channel, "t0k");
  ASSERT_TRUE(run_to_end(client.async_sync({})).ok());
  ASSERT_TRUE(run_to_end(make_client(*channel, std::nullopt).async_sync({})).ok());
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].authorization, std::vector<std::string>{"Bearer t0k"});
  EXPECT_TRUE(calls[1].authorization.empty());
}

}  // namespace
}  // namespace tolvek_peer
