#include "ffi/connect.h"

#include <cctype>
#include <memory>
#include <utility>

#include "client/local/local_peer.h"
#include "client/remote/remote_peer.h"
#include "ffi/discovery.h"
#include "peer/connect_config.h"
#include "peer/endpoint.h"
#include "peer/segment_discovered.h"
#include "runtime/async_blocking.h"
#include "runtime/env.h"
#include "store/segment_cache_config.h"

namespace tolvek_ffi {
namespace {

using tolvek_core::Err;
using tolvek_runtime::CancelToken;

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

// Opens the segment cache in front of `storage` (directories, a lock file,
// the index on disk): a job for the blocking pool. Built outside the
// coroutine, so the job owns copies of its own.
auto cache_opening_job(tolvek_peer::ConnectConfig config, std::shared_ptr<tolvek_peer::PeerStorage> storage,
                       SegmentCacheSettings cache) {
  return [config = std::move(config), storage = std::move(storage), cache = std::move(cache)]() mutable {
    tolvek_store::SegmentCacheConfig settings{cache.directory, cache.capacity_bytes, cache.memory_bytes};
    auto cached = std::move(config).with_storage_cache(std::move(storage), settings);
    if (!cached.ok()) return FfiResult<tolvek_peer::ConnectConfig>(Err{storage_error(cached.error())});
    return FfiResult<tolvek_peer::ConnectConfig>(std::move(*cached));
  };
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

asio::awaitable<FfiResult<SharedPeer>> async_connect_remote(RemoteConnectArgs args, CancelToken cancel) {
  if (is_blank(args.endpoint)) {
    co_return Err{FfiError::with_kind("a peer-server endpoint is required", ErrorKind::ConnectionFailed)};
  }
  if (auto refused = refuse_plain_http({args.endpoint}, args.tls)) co_return Err{std::move(*refused)};
  auto connecting = tolvek_client::RemotePeer::async_connect(std::move(args.endpoint),
                                                             std::move(args.database), std::move(args.token),
                                                             tls_settings(args.tls), std::move(cancel));
  auto peer = co_await std::move(connecting);
  if (!peer.ok()) co_return Err{FfiError::from_client(std::move(peer.error()))};
  co_return SharedPeer(std::make_shared<const tolvek_client::RemotePeer>(std::move(*peer)));
}

asio::awaitable<FfiResult<SharedPeer>> async_connect_local(LocalConnectArgs args, CancelToken cancel) {
  if (args.endpoints.empty()) {
    co_return Err{
        FfiError::with_kind("at least one transactor endpoint is required", ErrorKind::ConnectionFailed)};
  }
  if (auto refused = refuse_plain_http(args.endpoints, args.tls)) co_return Err{std::move(*refused)};
  tolvek_peer::ConnectConfig config = tolvek_peer::ConnectConfig::make("", args.database);
  config.endpoints = args.endpoints;
  config.token = args.token;
  config.tls = tls_settings(args.tls);
  if (args.direct_storage) {
    auto store = co_await async_discover_storage(discovery_of(args), cancel);
    if (!store.ok()) co_return Err{std::move(store.error())};
    auto storage = std::make_shared<tolvek_peer::DiscoveredPeerStorage>(std::move(*store));
    if (args.segment_cache) {
      auto job = cache_opening_job(std::move(config), std::move(storage), *args.segment_cache);
      auto cached = co_await tolvek_runtime::run_blocking(std::move(job));
      if (!cached.ok()) co_return Err{std::move(cached.error())};
      config = std::move(*cached);
    } else {
      config = std::move(config).with_storage(std::move(storage));
    }
  }
  auto connecting =
      tolvek_client::LocalPeer::async_connect(std::move(config), tolvek_runtime::Env(), std::move(cancel));
  auto peer = co_await std::move(connecting);
  if (!peer.ok()) co_return Err{FfiError::from_client(std::move(peer.error()))};
  co_return SharedPeer(std::make_shared<const tolvek_client::LocalPeer>(std::move(*peer)));
}

asio::awaitable<FfiResult<std::string>> async_discover_backend(LocalConnectArgs args, CancelToken cancel) {
  co_return co_await async_discover_storage_backend(discovery_of(args), std::move(cancel));
}

}  // namespace tolvek_ffi
