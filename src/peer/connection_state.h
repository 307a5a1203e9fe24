// Inner and PeerState: what a live connection, its run loop and its callers
// share.
//
// PeerState is the applied database state: the schema and idents of the
// latest handshake, the keyword interner that report decoding extends, and
// the current database value. Inner holds it under a reader-writer lock
// together with the rest of the connection's shared state: the settings,
// the environment, the watch cells of the applied basis and of the
// transactor's index basis, the transactor client of the endpoint in use
// (under its own mutex), the endpoint's position, the latest handshake's
// heartbeat interval and the once-built hydrator.
//
// Locks: `state` is written by connect before the run loop starts and then
// only by the run loop (handshakes, reports), each change within one turn of
// `write_mu`; readers copy the database value under the read side of
// `state_mu` and let go. A report's new value is decoded and built during the
// writer's turn with `state_mu` free, and the write side is taken only to
// install it, so readers never wait for an application. Order: `write_mu`,
// then `state_mu`. `client`'s mutex is held only to copy or replace the
// client, never across a network wait and never together with the state
// lock. Neither is ever held across a wait on the network or another task.
//
// Ownership: shared (std::shared_ptr) by the Connection and its run-loop
// task; released with the last of them. Thread-safety: as described per
// member; all public operations may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/database.h"
#include "db/hydrator.h"
#include "db/idents.h"
#include "peer/connect_config.h"
#include "protocol/clients.h"
#include "runtime/async_once_cell.h"
#include "runtime/async_watch.h"
#include "runtime/env.h"

namespace tolvek_peer {

struct PeerState {
  // Of the latest handshake.
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
  // Extended by report decoding; the database value names keywords through
  // a copy of it taken at the last naming rebuild. Used by writers only,
  // during their turn (Inner::write_mu); readers never touch it.
  tolvek_core::KeywordInterner interner;
  tolvek_db::Db db;
};

class Inner {
 public:
  Inner(ConnectConfig config, tolvek_runtime::Env env, std::optional<PeerState> state, std::uint64_t basis,
        tolvek_protocol::TransactorClient client, std::size_t endpoint_index);
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  // Never modified.
  const ConnectConfig config;
  const tolvek_runtime::Env env;

  // Held by a writer for the whole of its change to `state` (a handshake, a
  // report from decoding to publication), so that no other change comes
  // between what it read and what it installs. Readers never take it.
  std::mutex write_mu;
  // Read side for copies of the value; write side, within a writer's turn,
  // only to install what the writer built.
  mutable std::shared_mutex state_mu;
  std::optional<PeerState> state;

  // The basis t applied locally; advanced after each applied report, once
  // the new value is in `state`.
  tolvek_runtime::WatchSender<std::uint64_t> basis;
  // The transactor's latest index basis t.
  tolvek_runtime::WatchSender<std::uint64_t> index_basis;

  // Written by connect before the run loop starts, then by the run loop.
  std::atomic<std::size_t> endpoint_index;
  std::atomic<std::uint64_t> heartbeat_interval_ms{0};

  // Filled on first use, once (see Connection::hydrator).
  tolvek_runtime::OnceCell<std::shared_ptr<const tolvek_db::Hydrator>> hydrator;

  // A copy of the current transactor client (the lock is held for the copy).
  tolvek_protocol::TransactorClient client() const;
  // Installs the client of a new subscription.
  void replace_client(tolvek_protocol::TransactorClient client);

  // A copy of the current database value. Requires a state (always present
  // once connect has returned).
  tolvek_db::Db db() const;

  // The longest silence accepted on the subscription stream, or none.
  std::optional<DeadlineMillis> heartbeat_deadline() const {
    return tolvek_peer::heartbeat_deadline(config, heartbeat_interval_ms.load(std::memory_order_acquire));
  }

 private:
  mutable std::mutex client_mu_;
  tolvek_protocol::TransactorClient client_;
};

}  // namespace tolvek_peer
