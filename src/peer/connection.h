// Connection: a local peer's live link to the transactor: one subscription
// on one of the configured endpoints, the in-memory database value the
// stream keeps current, and the run-loop task that follows the stream.
//
// Every operation that waits is an awaitable for coroutines of the
// asynchronous runtime and holds no thread while it waits (`db` and the
// two readings of progress never wait):
//
//   async_connect
//              endpoints in list order; the first whose channel opens and
//              whose Subscribe call is accepted is kept (otherwise the last
//              endpoint's error); then the handshake is checked, reports are
//              applied up to the transactor's basis and the run loop starts.
//              A failure from the handshake on ends connect without trying
//              another endpoint.
//   db         a copy of the current database value; never waits on the
//              network (the state's read lock is held for the copy only).
//   applied_basis, endpoint_index
//              what the run loop has reached so far; never wait.
//   async_sync_to
//              waits until the run loop has applied basis t.
//   async_hydrator
//              the connection's one Hydrator, built on first use.
//   async_sync asks the transactor for its basis and waits until the run
//              loop has applied it.
//   async_transact
//              seals the protected values once, encodes once, submits to
//              the transactor and retries (pausing initial_backoff each
//              time) while retry_is_safe holds and transact_timeout has not
//              passed; then waits until the run loop has applied the
//              transaction. Every call goes through a fresh copy of the
//              current transactor client, so a retry reaches whichever
//              endpoint the run loop has reconnected to.
//
// The run loop is a coroutine task on AsyncRuntime::global() (run_loop.h).
//
// Cancelling the awaiting task ends an operation: its gRPC call is
// cancelled and its end awaited (the call answers CANCELLED, which the
// operation may return as PeerError::Status), or its wait is dropped and the
// coroutine unwinds.
//
// Ownership: shared (std::shared_ptr) by the local peer and its database
// backends; an awaitable call keeps the connection's state alive while it
// runs. Destroying the Connection cancels its run loop; from a thread that
// is not a worker of the asynchronous runtime it waits for the loop to end:
// the subscription call in flight is cancelled, no reconnect follows, and
// the task's share of the state (with the storage and its segment cache and
// its directory lock) is released before the destructor returns. On a
// worker it does not wait (that would block the worker): the loop then ends
// on its own a moment later and releases the state as it unwinds. In a
// forked child the destructor neither cancels nor waits: the parent's
// runtime does not run there. Time, the runtime and warning events come from
// the Env given to connect. Thread-safety: every operation may be called
// concurrently from any thread.
//
// This header keeps the generated protocol and gRPC channel headers out of
// the layers above: the shared state (connection_state.h) is an opaque type
// here, private to this module; callers see it only through the operations
// above.
#pragma once

#include <unistd.h>

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "db/hydrator.h"
#include "edn/edn.h"
#include "peer/connect_config.h"
#include "peer/peer_error.h"
#include "peer/transact.h"
#include "runtime/async_task.h"
#include "runtime/env.h"

namespace tolvek_peer {

// The state a connection shares with its run loop (connection_state.h).
class Inner;

class Connection {
 public:
  using Ptr = std::shared_ptr<Connection>;

  // Loads the published snapshot when storage is attached, then connects.
  static asio::awaitable<tolvek_core::Result<Ptr, PeerError>> async_connect(ConnectConfig config,
                                                                            tolvek_runtime::Env env);
  // Connects with `snapshot` (the published state, or none) as the local
  // starting point; the storage is not read.
  static asio::awaitable<tolvek_core::Result<Ptr, PeerError>> async_connect_from(
      ConnectConfig config, tolvek_runtime::Env env, std::optional<tolvek_db::Db> snapshot);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  tolvek_db::Db db() const;
  const ConnectConfig& config() const;

  // The current value once the applied basis is at least `t` (at once when
  // it already is). PeerError::Closed when the basis can no longer advance.
  asio::awaitable<tolvek_core::Result<tolvek_db::Db, PeerError>> async_sync_to(std::uint64_t t) const;

  // The connection's hydrator: without a keyring one with no keys; with one,
  // the keys of the schema's classes at their current epochs. Built once,
  // by one caller at a time; a failure (PeerError::Protocol with the key
  // error's text) caches nothing and the next caller tries again.
  // Concurrent first callers wait for the one build without a thread; a key
  // resolution that may block runs on the runtime's blocking pool.
  asio::awaitable<tolvek_core::Result<std::shared_ptr<const tolvek_db::Hydrator>, PeerError>> async_hydrator()
      const;
  // The hydrator if it has been built; null otherwise. Never waits.
  std::shared_ptr<const tolvek_db::Hydrator> built_hydrator() const;

  // The value once the transactor's basis at the time of the call has been
  // applied. PeerError::Status when the Sync call fails.
  asio::awaitable<tolvek_core::Result<tolvek_db::Db, PeerError>> async_sync() const;

  // The pauses between attempts are sleeps on the Env's clock, cut short by
  // the transact_timeout deadline (the attempt made there is the last).
  asio::awaitable<tolvek_core::Result<TxOutcome, PeerError>> async_transact(
      std::vector<tolvek_edn::Edn> forms) const {
    return async_transact_at(std::move(forms), std::nullopt);
  }
  asio::awaitable<tolvek_core::Result<TxOutcome, PeerError>> async_transact_at(
      std::vector<tolvek_edn::Edn> forms, std::optional<std::uint64_t> at_t) const;

  // The forms with their protected values sealed; unchanged (and the
  // hydrator not built) when the schema protects no attribute.
  asio::awaitable<tolvek_core::Result<std::vector<tolvek_edn::Edn>, PeerError>> async_seal_protected(
      std::vector<tolvek_edn::Edn> forms) const;

  // The basis t applied locally so far (it only grows). Never waits.
  std::uint64_t applied_basis() const;
  // The position in config().endpoints of the endpoint in use: the one
  // connect kept, then whichever the run loop has reconnected to.
  std::size_t endpoint_index() const;

 private:
  Connection(std::shared_ptr<Inner> inner, tolvek_runtime::TaskHandle<void> task)
      : inner_(std::move(inner)), task_(std::move(task)), owner_pid_(::getpid()) {}

  std::shared_ptr<Inner> inner_;
  // The run loop; cancelled when the connection goes.
  tolvek_runtime::TaskHandle<void> task_;
  // The process the loop runs in.
  pid_t owner_pid_;
};

// The error of a call ended by cancellation (gRPC's CANCELLED).
PeerError cancelled_error();

}  // namespace tolvek_peer
