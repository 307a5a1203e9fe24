// async_open_channel and make_client: a connected gRPC channel to one
// endpoint, and the transactor client over it.
//
// async_open_channel parses the endpoint (peer/endpoint.h), builds the
// channel (TLS from ConnectConfig::tls when present; a subchannel pool of
// its own) and connects it before answering, within a connect timeout of 10
// seconds. The first failed attempt (refused, unreachable, TLS handshake)
// ends the wait rather than letting the library retry until the timeout. A
// single attempt is bounded by the same timeout, so a connect that was
// cancelled or timed out leaves no socket open beyond it (with TLS, a
// socket still in its handshake closes once the channel's release grace has
// passed; a plaintext attempt waiting for the server's HTTP/2 settings is
// not abandoned by the library before its own deadline). The channel's last
// reference releases it as peer/channel_release.h says: one that is still
// connecting is kept until its attempt settles, so that the library does
// not leak the attempt's connection.
//
// Failures: a text that is no valid URI is PeerError::Protocol "bad endpoint:
// invalid URI"; everything after parsing (no or unsupported scheme, https
// without TLS settings, connecting, the timeout) is
// PeerError::Transport. No channel survives a failure beyond its release.
//
// Awaited on a worker of the asynchronous runtime. Building the channel and
// starting its first attempt, some hundreds of microseconds of the
// library's work, run on the runtime's blocking pool, so a burst of
// connects holds up no other task on the workers. The connect wait holds no
// thread: it watches the channel's state on the protocol's completion
// driver, and the timeout, counted from the call, is a timer on `clock`
// (the real clock unless a caller passes its Env's, so a test can pass a
// manual one; it must outlive the wait). The library's own bound on one
// attempt runs in real time. Cancelling the awaiting task ends the wait at
// once (it throws operation_aborted, as any wait of the runtime does).
// Thread-safety: any
// thread; the channel is shared by every client built on it and carries
// concurrent calls.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>
#include <asio/awaitable.hpp>

#include "core/result.h"
#include "peer/connect_config.h"
#include "peer/peer_error.h"
#include "protocol/clients.h"
#include "runtime/clock.h"

namespace tolvek_peer {

inline constexpr std::chrono::seconds kConnectTimeout{10};

asio::awaitable<tolvek_core::Result<std::shared_ptr<grpc::Channel>, PeerError>> async_open_channel(
    std::string endpoint, ConnectConfig config, tolvek_runtime::Clock& clock = tolvek_runtime::Clock::real());

// The same with the TLS settings given directly (the remote peer and storage
// discovery have no ConnectConfig).
asio::awaitable<tolvek_core::Result<std::shared_ptr<grpc::Channel>, PeerError>> async_open_channel(
    std::string endpoint, std::optional<TlsSettings> tls,
    tolvek_runtime::Clock& clock = tolvek_runtime::Clock::real());

// The transactor client over `channel`, whose calls carry `token`. No I/O.
tolvek_protocol::TransactorClient make_client(std::shared_ptr<grpc::Channel> channel,
                                              std::optional<std::string> token);

}  // namespace tolvek_peer
