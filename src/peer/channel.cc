#include "peer/channel.h"

#include <algorithm>
#include <cctype>

#include <grpc/grpc.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "peer/channel_release.h"
#include "peer/endpoint.h"
#include "protocol/completion_driver.h"
#include "protocol/handover.h"
#include "protocol/receive_limit.h"
#include "runtime/async_blocking.h"
#include "runtime/async_sleep.h"
#include "runtime/async_wait.h"

namespace tolvek_peer {

namespace {

struct ChannelTarget {
  std::string target;  // in the gRPC library's naming
  bool tls = false;
};

// The gRPC library's target for the Unix-domain socket at `path`, taken
// verbatim. The library reads its targets as URIs: it percent-decodes the
// path and ends it at '?' or '#', so every byte but the unreserved ones and
// '/' is percent-encoded. It also reads a path that begins with "//" as an
// authority, even after resolving it (its subchannels key addresses by their
// URI), so such a path can only travel with one leading slash; the system
// resolves a path's leading slashes to the root all the same.
std::string unix_target(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  while (path.starts_with("//")) path.remove_prefix(1);
  std::string out = "unix:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

tolvek_core::Result<ChannelTarget, PeerError> channel_target(std::string_view endpoint,
                                                             const std::optional<TlsSettings>& tls) {
  auto parsed = parse_endpoint(endpoint);
  if (!parsed.ok()) return tolvek_core::Err{PeerError::protocol("bad endpoint: " + parsed.error())};
  ChannelTarget out;
  out.tls = tls.has_value();
  if (parsed->kind == ParsedEndpoint::Kind::UnixSocket) {
    out.target = unix_target(parsed->path);
    return out;
  }
  if (parsed->scheme.empty()) {
    return tolvek_core::Err{PeerError::transport(TransportError("endpoint has no scheme"))};
  }
  std::string scheme = parsed->scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") {
    return tolvek_core::Err{PeerError::transport(TransportError("unsupported scheme " + parsed->scheme))};
  }
  if (scheme == "https" && !tls) {
    return tolvek_core::Err{PeerError::transport(TransportError("https endpoint without TLS settings"))};
  }
  std::string port = parsed->port.value_or(scheme == "https" ? "443" : "80");
  out.target = "dns:///" + parsed->host + ":" + port;
  return out;
}

PeerError connect_failed(std::string_view endpoint) {
  return PeerError::transport(TransportError("connecting to " + redacted_endpoint(endpoint) + " failed"));
}

PeerError timed_out(std::string_view endpoint) {
  return PeerError::transport(
      TransportError("connecting to " + redacted_endpoint(endpoint) + " timed out after 10 s"));
}

// The channel to `endpoint`, not yet connected. No I/O.
tolvek_core::Result<std::shared_ptr<grpc::Channel>, PeerError> build_channel(
    std::string_view endpoint, const std::optional<TlsSettings>& tls) {
  TOLVEK_TRY(ChannelTarget target, channel_target(endpoint, tls));
  grpc::ChannelArguments args = tolvek_protocol::client_channel_arguments();
  // One connection attempt lasts no longer than our own connect wait. The
  // library's default is 20 s, and an attempt that is still waiting for the
  // server's HTTP/2 settings is not abandoned with its channel: a cancelled
  // or timed-out connect would keep its socket open for that long.
  args.SetInt(
      GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count()));
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (target.tls) {
    grpc::SslCredentialsOptions options;
    if (tls->ca_pem) options.pem_root_certs = *tls->ca_pem;
    if (tls->server_name) args.SetSslTargetNameOverride(*tls->server_name);
    credentials = grpc::SslCredentials(options);
    if (!credentials) {
      return tolvek_core::Err{PeerError::transport(TransportError("TLS settings cannot be applied"))};
    }
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  return settled_release(grpc::CreateCustomChannel(target.target, credentials, args));
}

// A watch of a channel's state on the completion driver: resumes the
// waiting coroutine with the library's `ok`, true when the state changed
// and false when the watch's own deadline passed. The library owns it until
// it completes; it then frees itself.
class StateWatch final : public tolvek_protocol::CompletionOp {
 public:
  explicit StateWatch(std::shared_ptr<tolvek_runtime::detail::AsyncWaiter<bool>> waiter)
      : waiter_(std::move(waiter)) {}

  void complete(bool ok) override {
    if (waiter_->claim()) waiter_->resume(ok);
    delete this;
  }

 private:
  std::shared_ptr<tolvek_runtime::detail::AsyncWaiter<bool>> waiter_;
};

// Waits for the state of `channel` to leave `state`. A cancelled coroutine
// is dropped at once: the watch owns nothing of ours but itself, and
// dropping the channel ends it.
asio::awaitable<void> watch_state(std::shared_ptr<grpc::Channel> channel_param,
                                  grpc_connectivity_state state) {
  // Locals, not the parameters: GCC's lambdas in a coroutine may refer to
  // the caller's moved-from parameters rather than the frame's copies.
  std::shared_ptr<grpc::Channel> channel = channel_param;
  // Either way the caller looks at the state again.
  co_await tolvek_runtime::detail::suspend<bool>(
      [&](std::shared_ptr<tolvek_runtime::detail::AsyncWaiter<bool>> waiter) {
        // The library takes wall-clock deadlines only; our own timeout runs
        // on the caller's clock, so this one only bounds the watch's life.
        tolvek_protocol::CompletionOp* tag = new StateWatch(waiter);
        tolvek_protocol::handing_over(tag);
        channel->NotifyOnStateChange(state, std::chrono::system_clock::now() + kConnectTimeout,
                                     tolvek_protocol::CompletionDriver::global().queue(), tag);
      });
}

// Connects `channel` now, without the timeout (the caller races it against
// its clock): ready or the first failed attempt.
asio::awaitable<tolvek_core::Result<void, PeerError>> async_connect_now(
    std::shared_ptr<grpc::Channel> channel, std::string endpoint) {
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (true) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        co_return tolvek_core::Result<void, PeerError>();
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN:
        co_return tolvek_core::Err{connect_failed(endpoint)};
      case GRPC_CHANNEL_IDLE:
        state = channel->GetState(/*try_to_connect=*/true);
        if (state == GRPC_CHANNEL_IDLE) break;
        continue;
      case GRPC_CHANNEL_CONNECTING:
        break;
    }
    co_await watch_state(channel, state);
    state = channel->GetState(/*try_to_connect=*/true);
  }
}

}  // namespace

asio::awaitable<tolvek_core::Result<std::shared_ptr<grpc::Channel>, PeerError>> async_open_channel(
    std::string endpoint, std::optional<TlsSettings> tls, tolvek_runtime::Clock& clock) {
  const tolvek_runtime::TimePoint deadline = clock.now() + kConnectTimeout;
  // Building the channel and starting its first attempt is the library's
  // work, a few hundred microseconds of it (channel stack, resolver,
  // subchannel, the socket's connect): done on the blocking pool, so that a
  // burst of connects does not hold up every task queued on the workers
  // behind it. Copies, not the parameters: GCC 12's lambdas in a coroutine
  // may see the caller's moved-from parameters.
  std::string target = endpoint;
  std::optional<TlsSettings> settings = tls;
  auto starting = [target = std::move(target), settings = std::move(settings)]() {
    auto built = build_channel(target, settings);
    if (built.ok()) (void)(*built)->GetState(/*try_to_connect=*/true);
    return built;
  };
  auto built = co_await tolvek_runtime::run_blocking(std::move(starting));
  if (!built.ok()) co_return tolvek_core::Err{std::move(built).error()};
  std::shared_ptr<grpc::Channel> channel = std::move(built).value();
  auto connected =
      co_await tolvek_runtime::with_deadline(async_connect_now(channel, endpoint), deadline, clock);
  // On failure the channel goes here, and with it any watch still pending.
  if (!connected.ok()) co_return tolvek_core::Err{timed_out(endpoint)};
  if (!connected->ok()) co_return tolvek_core::Err{std::move(*connected).error()};
  co_return channel;
}

asio::awaitable<tolvek_core::Result<std::shared_ptr<grpc::Channel>, PeerError>> async_open_channel(
    std::string endpoint, ConnectConfig config, tolvek_runtime::Clock& clock) {
  return async_open_channel(std::move(endpoint), std::move(config.tls), clock);
}

tolvek_protocol::TransactorClient make_client(std::shared_ptr<grpc::Channel> channel,
                                              std::optional<std::string> token) {
  return tolvek_protocol::TransactorClient(std::move(channel),
                                           tolvek_protocol::TokenInterceptor(std::move(token)));
}

}  // namespace tolvek_peer
