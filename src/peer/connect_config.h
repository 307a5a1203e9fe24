// ConnectConfig: the settings of a local peer's connection to the
// transactor: where to connect, which database, how to authenticate and
// encrypt the channel, the timing of reconnects, transaction retries and
// heartbeats, and the storage the published snapshot is loaded from.
//
// Also the heartbeat-deadline rule the connection's run loop applies.
//
// Ownership: the texts and TLS settings are owned by the record; `storage`,
// `keyring` and the segment cache's metrics are shared handles, so copies of
// the record share them. Thread-safety: a plain value, built on one thread
// and read-only once a connection has taken it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "crypt/keyring.h"
#include "runtime/env.h"
#include "runtime/oneshot.h"
#include "store/io_error.h"
#include "store/segment_cache_config.h"
#include "store/segment_cache_metrics.h"

namespace tolvek_peer {

// Reads blobs and roots of the published snapshot (peer/peer_storage.h);
// its implementations (discovered, cached, encrypted) are peer/segment_*.h.
class PeerStorage;

// TLS of a gRPC channel: the CA certificates to trust (PEM) and the name the
// server's certificate must carry. Absent members take the library's
// defaults (its trust roots; the endpoint's host name).
struct TlsSettings {
  std::optional<std::string> ca_pem;
  std::optional<std::string> server_name;
};

// The segment cache attached by with_storage_cache: its counters and the
// capacities it was opened with. Read by nothing in the system.
struct SegmentCacheAttachment {
  std::shared_ptr<tolvek_store::SegmentCacheMetrics> metrics;
  std::uint64_t capacity_bytes = 0;
  std::uint64_t memory_bytes = 0;
};

struct ConnectConfig {
  // Transactor endpoints, tried in list order.
  std::vector<std::string> endpoints;
  std::string database;
  std::optional<std::string> token;
  std::optional<TlsSettings> tls;
  // First reconnect pause, and the pause between transaction retries.
  std::chrono::milliseconds initial_backoff{100};
  // Cap of the doubling reconnect pause.
  std::chrono::milliseconds max_backoff{5000};
  // Deadline of the transaction retry loop.
  std::chrono::milliseconds transact_timeout{30000};
  // Overrides the heartbeat deadline derived from the server's interval.
  std::optional<std::chrono::milliseconds> heartbeat_timeout;
  std::shared_ptr<PeerStorage> storage;
  tolvek_crypt::SharedKeyring keyring;
  std::optional<SegmentCacheAttachment> segment_cache;

  // One endpoint (an empty text still makes a one-element list), the
  // database, and the defaults above for everything else.
  static ConnectConfig make(std::string endpoint, std::string database);

  // The record with `storage` attached directly; any cache record is dropped.
  ConnectConfig with_storage(std::shared_ptr<PeerStorage> storage) &&;

  // The record with `storage` attached behind a segment cache opened on
  // `settings` in `env` (a CachedPeerStorage owning the cache), and the
  // cache's metrics and capacities recorded in `segment_cache`. When the
  // cache cannot be opened, its I/O error; the record and `storage` are
  // released. `closed`, when given, is dropped once the cache is closed
  // (SegmentCache::notify_closed), or at once when it cannot be opened.
  tolvek_core::Result<ConnectConfig, tolvek_store::IoError> with_storage_cache(
      std::shared_ptr<PeerStorage> storage, const tolvek_store::SegmentCacheConfig& settings,
      tolvek_runtime::Env env = {},
      std::optional<tolvek_runtime::OneshotSender<std::monostate>> closed = std::nullopt) &&;
};

// Milliseconds without the sign, so three times the largest interval a
// server can announce still fits (saturated).
using DeadlineMillis = std::chrono::duration<std::uint64_t, std::milli>;

// The longest silence the run loop accepts on the subscription stream, or
// none: the configured override if any; else none for an interval of 0;
// else three intervals, saturating at the largest 64-bit number of ms.
// `heartbeat_interval_ms` is the latest handshake's (0 before the first).
std::optional<DeadlineMillis> heartbeat_deadline(const ConnectConfig& config,
                                                 std::uint64_t heartbeat_interval_ms);

}  // namespace tolvek_peer
