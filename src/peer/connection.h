// Connection: a local peer's live link to the transactor: one subscription
// on one of the configured endpoints, the in-memory database value the
// stream keeps current, and the run-loop task that follows the stream.
//
//   connect    endpoints in list order; the first whose channel opens and
//              whose Subscribe call is accepted is kept (otherwise the last
//              endpoint's error); then the handshake is checked, reports are
//              applied up to the transactor's basis and the run loop starts.
//              A failure from the handshake on ends connect without trying
//              another endpoint.
//   db         a copy of the current database value; never waits on the
//              network (the state's read lock is held for the copy only).
//   sync_to    waits until the run loop has applied basis t.
//   hydrator   the connection's one Hydrator, built on first use.
//   sync       asks the transactor for its basis and waits until the run
//              loop has applied it.
//   transact   seals the protected values once, encodes once, submits to
//              the transactor and retries (pausing initial_backoff each
//              time) while retry_is_safe holds and transact_timeout has not
//              passed; then waits until the run loop has applied the
//              transaction. Every call goes through a fresh copy of the
//              current transactor client, so a retry reaches whichever
//              endpoint the run loop has reconnected to.
//
// Blocking calls take a CancelToken: cancelling it ends connect (and the
// gRPC calls it has in flight) or a wait, which then fails with
// PeerError::Status CANCELLED.
//
// Ownership: shared (std::shared_ptr) by the local peer and its database
// backends. Destroying the Connection aborts its run loop and waits for it
// to end (except on the loop's own thread): the subscription call in flight
// is cancelled, no reconnect follows, and the task's share of Inner (with
// the storage and its segment cache) is released before the destructor
// returns. In a forked child the destructor does not wait: the loop's
// thread did not survive the fork. Time, the runtime and warning events come
// from the Env given to connect. Thread-safety: every operation may be
// called concurrently from any thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "db/hydrator.h"
#include "edn/edn.h"
#include "peer/connect_config.h"
#include "peer/connection_state.h"
#include "peer/peer_error.h"
#include "peer/transact.h"
#include "protocol/pb.h"
#include "runtime/cancel.h"
#include "runtime/env.h"
#include "runtime/join_handle.h"

namespace tolvek_peer {

class Connection {
 public:
  using Ptr = std::shared_ptr<Connection>;

  // Loads the published snapshot when storage is attached, then connects.
  static tolvek_core::Result<Ptr, PeerError> connect(ConnectConfig config, tolvek_runtime::Env env,
                                                     const tolvek_runtime::CancelToken& cancel);

  // Connects with `snapshot` (the published state, or none) as the local
  // starting point; the storage is not read.
  static tolvek_core::Result<Ptr, PeerError> connect_from(ConnectConfig config, tolvek_runtime::Env env,
                                                          std::optional<tolvek_db::Db> snapshot,
                                                          const tolvek_runtime::CancelToken& cancel);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  tolvek_db::Db db() const { return inner_->db(); }

  // The current value once the applied basis is at least `t` (at once when
  // it already is). PeerError::Closed when the basis can no longer advance.
  tolvek_core::Result<tolvek_db::Db, PeerError> sync_to(std::uint64_t t,
                                                        const tolvek_runtime::CancelToken& cancel) const;

  // The connection's hydrator: without a keyring one with no keys; with one,
  // the keys of the schema's classes at their current epochs. Built once,
  // by one caller at a time; a failure (PeerError::Protocol with the key
  // error's text) caches nothing and the next caller tries again.
  tolvek_core::Result<std::shared_ptr<const tolvek_db::Hydrator>, PeerError> hydrator(
      const tolvek_runtime::CancelToken& cancel) const;

  // The value once the transactor's basis at the time of the call has been
  // applied. PeerError::Status when the Sync call fails.
  tolvek_core::Result<tolvek_db::Db, PeerError> sync(const tolvek_runtime::CancelToken& cancel) const;

  tolvek_core::Result<TxOutcome, PeerError> transact(std::vector<tolvek_edn::Edn> forms,
                                                     const tolvek_runtime::CancelToken& cancel) const {
    return transact_at(std::move(forms), std::nullopt, cancel);
  }
  tolvek_core::Result<TxOutcome, PeerError> transact_at(std::vector<tolvek_edn::Edn> forms,
                                                        std::optional<std::uint64_t> at_t,
                                                        const tolvek_runtime::CancelToken& cancel) const;

  // The forms with their protected values sealed; unchanged (and the
  // hydrator not built) when the schema protects no attribute.
  tolvek_core::Result<std::vector<tolvek_edn::Edn>, PeerError> seal_protected(
      std::vector<tolvek_edn::Edn> forms, const tolvek_runtime::CancelToken& cancel) const;

  // One Transact call with the encoded forms.
  tolvek_core::Result<tolvek_protocol::pb::TransactResponse, PeerError> transact_raw_at(
      std::string tx_data, std::optional<std::uint64_t> at_t,
      const tolvek_runtime::CancelToken& cancel) const;

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  Connection(std::shared_ptr<Inner> inner, tolvek_runtime::JoinHandle<void> task,
             std::shared_ptr<std::atomic<std::thread::id>> loop_thread)
      : inner_(std::move(inner)),
        task_(std::move(task)),
        loop_thread_(std::move(loop_thread)),
        owner_pid_(::getpid()) {}

  std::shared_ptr<Inner> inner_;
  tolvek_runtime::AbortOnDrop<void> task_;
  // The thread running the loop, once it started.
  std::shared_ptr<std::atomic<std::thread::id>> loop_thread_;
  // The process the loop runs in.
  pid_t owner_pid_;
};

// The error of a wait ended by its token.
PeerError cancelled_error();

}  // namespace tolvek_peer
