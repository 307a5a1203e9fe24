// Connecting: a remote peer over a peer server, a local peer over a
// transactor (optionally reading storage directly, optionally through the
// segment cache), and storage-backend discovery, from plain arguments as
// the Python entry points collect them. The peer's configuration is
// assembled here, so the callers need nothing of the client, peer or store
// layers.
//
// Checks before anything is sent: an endpoint list with no entry ("at least
// one transactor endpoint is required") or a blank peer-server endpoint ("a
// peer-server endpoint is required") fail with ConnectionFailed; TLS options
// given for an endpoint whose scheme is http:// fail the connect ("TLS was
// requested for an http:// endpoint: ... (use https://)"), so a bearer token
// meant for a TLS channel never travels in clear. TLS without a CA trusts
// the system roots.
//
// The functions are coroutines for the asynchronous runtime taking their
// arguments by value: a connect or discovery call waiting on the network
// holds no thread (its 10-second connect timeout runs on the real clock);
// opening a segment cache, which touches the disk, runs on the runtime's
// blocking pool. Cancelling the awaiting task ends a connect
// in flight and drops its channels. Any runtime worker.
//
// A local connect with a segment cache that fails or is cancelled after
// opening the cache ends only once the cache is closed (its index
// persisted, its directory's lock released), and takes turns at the
// directory with the process's other local connects (ffi/cache_turn.h): a
// connect on the same directory right after it, even after a cancelled
// one, finds the directory free.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ffi/error.h"
#include "ffi/handles.h"
#include "ffi/tls_options.h"

namespace tolvek_ffi {

struct SegmentCacheSettings {
  std::string directory;
  uint64_t capacity_bytes = 0;
  uint64_t memory_bytes = 0;
};

struct LocalConnectArgs {
  std::vector<std::string> endpoints;
  std::string database;
  std::optional<std::string> token;
  std::optional<ClientTlsOptions> tls;
  bool direct_storage = false;
  std::optional<SegmentCacheSettings> segment_cache;  // only with direct_storage
};

struct RemoteConnectArgs {
  std::string endpoint;
  std::string database;
  std::optional<std::string> token;
  std::optional<ClientTlsOptions> tls;
};

asio::awaitable<FfiResult<SharedPeer>> async_connect_remote(RemoteConnectArgs args);
asio::awaitable<FfiResult<SharedPeer>> async_connect_local(LocalConnectArgs args);
// The name of the storage backend the transactors report (ffi/discovery.h).
asio::awaitable<FfiResult<std::string>> async_discover_backend(LocalConnectArgs args);

// True when `text` holds only Unicode white space (UTF-8).
bool is_blank(const std::string& text);

}  // namespace tolvek_ffi
