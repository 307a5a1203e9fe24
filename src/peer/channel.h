// open_channel and make_client: a connected gRPC channel to one endpoint, and
// the transactor client over it.
//
// open_channel parses the endpoint (peer/endpoint.h), builds the channel
// (TLS from ConnectConfig::tls when present; a subchannel pool of its own)
// and connects it before returning, within a connect timeout of 10 seconds.
// The first failed attempt (refused, unreachable, TLS handshake) ends the
// wait rather than letting the library retry until the timeout. A single
// attempt is bounded by the same timeout, so a connect that was cancelled
// or timed out leaves no socket open beyond it (with TLS, a socket still in
// its handshake closes once the channel's release grace has passed; a
// plaintext attempt waiting for the server's HTTP/2 settings is not
// abandoned by the library before its own deadline). The channel's last
// reference releases it as peer/channel_release.h says: one that is still
// connecting is kept until its attempt settles, so that the library does
// not leak the attempt's connection.
//
// Failures: a text that is no valid URI is PeerError::Protocol "bad endpoint:
// invalid URI"; everything after parsing (no or unsupported scheme, https
// without TLS settings, connecting, the timeout, cancellation) is
// PeerError::Transport. No channel survives a failure beyond its release.
//
// The connect timeout runs on `clock` (the real clock unless a caller
// passes its Env's), so a test can pass it on a manual clock; the library's
// own bound on one attempt runs in real time.
//
// Blocking; cancelling the token ends the connect wait within a few tens of
// milliseconds.
//
// async_open_channel: the same contract as an awaitable for coroutines of
// the asynchronous runtime (awaited on one of its workers). Building the
// channel and starting its first attempt, some hundreds of microseconds of
// the library's work, run on the runtime's blocking pool, so a burst of
// connects holds up no other task on the workers. The connect wait holds no
// thread: it watches the channel's state on the protocol's completion
// driver, and the timeout, counted from the call, is a timer on `clock`
// (which must outlive the wait). Cancelling the token or the awaiting
// coroutine ends the wait at once (the coroutine's cancellation throws
// operation_aborted, as any wait of the runtime does). Thread-safety: any
// thread; the channel is shared by every client built on it and carries
// concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <asio/awaitable.hpp>

#include "core/result.h"
#include "peer/connect_config.h"
#include "peer/peer_error.h"
#include "protocol/clients.h"
#include "runtime/cancel.h"
#include "runtime/clock.h"

namespace tolvek_peer {

inline constexpr std::chrono::seconds kConnectTimeout{10};

tolvek_core::Result<std::shared_ptr<grpc::Channel>, PeerError> open_channel(
    std::string_view endpoint, const ConnectConfig& config, const tolvek_runtime::CancelToken& cancel,
    const tolvek_runtime::Clock& clock = tolvek_runtime::Clock::real());

// The same with the TLS settings given directly (the remote peer and storage
// discovery have no ConnectConfig).
tolvek_core::Result<std::shared_ptr<grpc::Channel>, PeerError> open_channel(
    std::string_view endpoint, const std::optional<TlsSettings>& tls,
    const tolvek_runtime::CancelToken& cancel,
    const tolvek_runtime::Clock& clock = tolvek_runtime::Clock::real());

asio::awaitable<tolvek_core::Result<std::shared_ptr<grpc::Channel>, PeerError>> async_open_channel(
    std::string endpoint, ConnectConfig config, tolvek_runtime::CancelToken cancel,
    tolvek_runtime::Clock& clock = tolvek_runtime::Clock::real());

asio::awaitable<tolvek_core::Result<std::shared_ptr<grpc::Channel>, PeerError>> async_open_channel(
    std::string endpoint, std::optional<TlsSettings> tls, tolvek_runtime::CancelToken cancel,
    tolvek_runtime::Clock& clock = tolvek_runtime::Clock::real());

// The transactor client over `channel`, whose calls carry `token`. No I/O.
tolvek_protocol::TransactorClient make_client(std::shared_ptr<grpc::Channel> channel,
                                              std::optional<std::string> token);

}  // namespace tolvek_peer
