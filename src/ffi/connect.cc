#include "ffi/connect.h"

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <cctype>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "client/local/local_peer.h"
#include "client/remote/remote_peer.h"
#include "ffi/cache_turn.h"
#include "ffi/discovery.h"
#include "peer/connect_config.h"
#include "peer/endpoint.h"
#include "peer/segment_discovered.h"
#include "runtime/async_blocking.h"
#include "runtime/async_oneshot.h"
#include "runtime/env.h"
#include "runtime/oneshot.h"
#include "store/segment_cache_config.h"

namespace tolvek_ffi {
namespace {

using tolvek_core::Err;

// Code points of the Unicode White_Space property.
bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_plain_http(const std::string& endpoint) {
  if (endpoint.size() < 7) return false;
  std::string scheme = endpoint.substr(0, 7);
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return scheme == "http://";
}

std::optional<FfiError> refuse_plain_http(const std::vector<std::string>& endpoints,
                                          const std::optional<ClientTlsOptions>& tls) {
  if (!tls) return std::nullopt;
  for (const auto& endpoint : endpoints) {
    if (is_plain_http(endpoint)) {
      return FfiError::with_kind("TLS was requested for an http:// endpoint: " +
                                     tolvek_peer::redacted_endpoint(endpoint) + " (use https://)",
                                 ErrorKind::ConnectionFailed);
    }
  }
  return std::nullopt;
}

std::optional<tolvek_peer::TlsSettings> tls_settings(const std::optional<ClientTlsOptions>& tls) {
  if (!tls) return std::nullopt;
  return ClientTlsOptions(*tls).into_config();
}

StorageDiscovery discovery_of(const LocalConnectArgs& args) {
  return StorageDiscovery{args.endpoints, args.database, args.token, args.tls};
}

using CloseNotice = tolvek_runtime::OneshotSender<std::monostate>;

// Opens the segment cache in front of `storage` (directories, a lock file,
// the index on disk): a job for the blocking pool. Built outside the
// coroutine, so the job owns copies of its own. `closed` goes to the cache,
// which drops it once closed; a job that fails, or never runs, drops it
// with itself.
auto cache_opening_job(tolvek_peer::ConnectConfig config, std::shared_ptr<tolvek_peer::PeerStorage> storage,
                       SegmentCacheSettings cache, CloseNotice closed) {
  return [config = std::move(config), storage = std::move(storage), cache = std::move(cache),
          closed = std::optional<CloseNotice>(std::move(closed))]() mutable {
    tolvek_store::SegmentCacheConfig settings{cache.directory, cache.capacity_bytes, cache.memory_bytes};
    auto cached = std::move(config).with_storage_cache(std::move(storage), settings, {}, std::move(closed));
    if (!cached.ok()) return FfiResult<tolvek_peer::ConnectConfig>(Err{storage_error(cached.error())});
    return FfiResult<tolvek_peer::ConnectConfig>(std::move(*cached));
  };
}

// The local connect's steps after the checks. `closed` goes to the segment
// cache when one is opened. Everything the steps build lives in this frame
// (or in what it awaits), so it has been released when the frame ends.
asio::awaitable<FfiResult<SharedPeer>> connect_local_steps(LocalConnectArgs args,
                                                           std::optional<CloseNotice> closed) {
  tolvek_peer::ConnectConfig config = tolvek_peer::ConnectConfig::make("", args.database);
  config.endpoints = args.endpoints;
  config.token = args.token;
  config.tls = tls_settings(args.tls);
  if (args.direct_storage) {
    auto store = co_await async_discover_storage(discovery_of(args));
    if (!store.ok()) co_return Err{std::move(store.error())};
    auto storage = std::make_shared<tolvek_peer::DiscoveredPeerStorage>(std::move(*store));
    if (args.segment_cache && closed) {
      auto job =
          cache_opening_job(std::move(config), std::move(storage), *args.segment_cache, std::move(*closed));
      auto cached = co_await tolvek_runtime::run_blocking(std::move(job));
      if (!cached.ok()) co_return Err{std::move(cached.error())};
      config = std::move(*cached);
    } else {
      config = std::move(config).with_storage(std::move(storage));
    }
  }
  auto connecting = tolvek_client::LocalPeer::async_connect(std::move(config), tolvek_runtime::Env());
  auto peer = co_await std::move(connecting);
  if (!peer.ok()) co_return Err{FfiError::from_client(std::move(peer.error()))};
  co_return SharedPeer(std::make_shared<const tolvek_client::LocalPeer>(std::move(*peer)));
}

}  // namespace

bool is_blank(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    uint32_t c = b;
    size_t len = 1;
    if (b >= 0xF0) {
      c = b & 0x07, len = 4;
    } else if (b >= 0xE0) {
      c = b & 0x0F, len = 3;
    } else if (b >= 0xC0) {
      c = b & 0x1F, len = 2;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_space(c)) return false;
    i += len;
  }
  return true;
}

asio::awaitable<FfiResult<SharedPeer>> async_connect_remote(RemoteConnectArgs args) {
  if (is_blank(args.endpoint)) {
    co_return Err{FfiError::with_kind("a peer-server endpoint is required", ErrorKind::ConnectionFailed)};
  }
  if (auto refused = refuse_plain_http({args.endpoint}, args.tls)) co_return Err{std::move(*refused)};
  auto connecting = tolvek_client::RemotePeer::async_connect(
      std::move(args.endpoint), std::move(args.database), std::move(args.token), tls_settings(args.tls));
  auto peer = co_await std::move(connecting);
  if (!peer.ok()) co_return Err{FfiError::from_client(std::move(peer.error()))};
  co_return SharedPeer(std::make_shared<const tolvek_client::RemotePeer>(std::move(*peer)));
}

asio::awaitable<FfiResult<SharedPeer>> async_connect_local(LocalConnectArgs args) {
  if (args.endpoints.empty()) {
    co_return Err{
        FfiError::with_kind("at least one transactor endpoint is required", ErrorKind::ConnectionFailed)};
  }
  if (auto refused = refuse_plain_http(args.endpoints, args.tls)) co_return Err{std::move(*refused)};
  if (!args.direct_storage || !args.segment_cache) {
    co_return co_await connect_local_steps(std::move(args), std::nullopt);
  }
  // A connect that fails or is cancelled after opening the segment cache
  // ends only once the cache is closed, and holds its turn at the directory
  // until then (ffi/cache_turn.h), so the directory can be opened again as
  // soon as the connect has answered. The cache may outlive the steps'
  // frame for a moment (a cancelled read on the blocking pool still holds
  // the storage): its close is awaited, not the frame's end.
  CacheTurn turn = co_await take_cache_turn(args.segment_cache->directory);
  auto ends = tolvek_runtime::make_oneshot<std::monostate>();
  std::optional<CloseNotice> notice(std::move(ends.first));
  tolvek_runtime::OneshotReceiver<std::monostate> closed = std::move(ends.second);
  std::optional<FfiResult<SharedPeer>> outcome;
  std::exception_ptr dropped;
  try {
    FfiResult<SharedPeer> peer = co_await connect_local_steps(std::move(args), std::move(notice));
    outcome.emplace(std::move(peer));
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    dropped = std::current_exception();
  }
  notice.reset();  // in case the steps never took it
  if (dropped || !outcome->ok()) {
    // Deaf to the task's cancellation while it waits: a failed connect
    // waits too, and its task may be cancelled during the wait. (Awaiting
    // another coroutine here would throw at once in a cancelled task, so
    // the state is reset first.)
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    // Err(kClosed) is the one answer: the notice is dropped, never sent.
    (void)co_await tolvek_runtime::async_recv(closed);
    co_await asio::this_coro::reset_cancellation_state();
  }
  if (dropped) std::rethrow_exception(dropped);
  co_return std::move(*outcome);
}

asio::awaitable<FfiResult<std::string>> async_discover_backend(LocalConnectArgs args) {
  co_return co_await async_discover_storage_backend(discovery_of(args));
}

}  // namespace tolvek_ffi
