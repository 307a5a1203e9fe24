// The peer and database operations as the Python layer calls them: they
// take the ffi handles (handles.h), their arguments and answers are
// composite values and plain records, their errors FfiErrors (a client
// error through FfiError::from_client), so the caller needs nothing of the
// client layer's types.
//
// Each operation is a coroutine for the asynchronous runtime
// (runtime/async_runtime.h) that awaits the client layer's awaitable form
// (client/peer.h, client/backend.h): a wait on the network or the
// transactor holds no thread, and a local read runs its CPU work on the
// awaiting worker (it suspends only for the first build of its
// connection's hydrator). Arguments are taken by value. A closed handle
// answers "peer is closed" before anything is asked.
//
// An answer carries a KeepAlive: the operation's references to the peer or
// the client database, which it held while the call ran. A peer closed
// meanwhile may make such a reference the last one, whose release ends the
// connection and waits for its run loop and segment cache to close; so the
// caller drops the KeepAlive where a wait is allowed, never on a runtime
// worker nor on an event loop's thread.
//
// Cancelling the awaiting task ends a call in flight (a
// gRPC call is cancelled, a wait ended); a local query's evaluation, which
// holds its worker until it ends, stops once its stop flag (may be null,
// borrowed for the call; client/backend.h) is set. Any runtime worker.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/composite.h"
#include "ffi/error.h"
#include "ffi/handles.h"
#include "query/result_table.h"

namespace tolvek_ffi {

// Opaque references held for an answer (see above). Empty when the
// operation held nothing; cheap to move.
class KeepAlive {
 public:
  KeepAlive() = default;
  template <class T>
  explicit KeepAlive(T held) : held_(std::make_shared<T>(std::move(held))) {}

 private:
  std::shared_ptr<const void> held_;
};

// An operation's answer and what it kept alive for it.
template <class T>
struct Answer {
  FfiResult<T> value;
  KeepAlive kept;
};

struct TxReport {
  DbHandle db_after;  // a handle of the transacting peer
  uint64_t basis_before = 0;
  uint64_t basis_t = 0;
  int64_t tx_instant = 0;                                 // milliseconds since the Unix epoch, UTC
  std::vector<std::pair<std::string, uint64_t>> tempids;  // ascending by text
};

struct Datom {
  uint64_t e = 0;
  uint64_t a = 0;
  CompositeValue v;
  uint64_t tx = 0;
  bool added = true;
};

struct Stats {
  uint64_t basis_t = 0;
  uint64_t datom_count = 0;
  uint64_t entity_count = 0;
  uint64_t attribute_count = 0;
};

// The peer's current value; neither peer waits for it (a local peer hands
// out a snapshot, a remote peer a view over its backend).
asio::awaitable<Answer<DbHandle>> async_current_db(PeerHandle peer);
// The peer's value once synced with the transactor.
asio::awaitable<Answer<DbHandle>> async_synced_db(PeerHandle peer);
// `forms` must be a vector of forms ("transaction data must be a vector of
// forms", kind Decode), checked before the peer is asked for.
asio::awaitable<Answer<TxReport>> async_transact(PeerHandle peer, CompositeValue forms);

asio::awaitable<Answer<CompositeValue>> async_query(DbHandle db, CompositeValue query,
                                                    std::vector<CompositeValue> inputs,
                                                    std::optional<uint64_t> fuel,
                                                    const std::atomic<bool>* stop);
// async_query's result as a query::ResultTable: a table of rows where the
// backend makes one, else the value async_query answers, whole.
asio::awaitable<Answer<tolvek_query::ResultTable>> async_query_table(DbHandle db, CompositeValue query,
                                                                     std::vector<CompositeValue> inputs,
                                                                     std::optional<uint64_t> fuel,
                                                                     const std::atomic<bool>* stop);
asio::awaitable<Answer<CompositeValue>> async_pull(DbHandle db, CompositeValue pattern,
                                                   CompositeValue entity);
asio::awaitable<Answer<std::vector<Datom>>> async_datoms(DbHandle db, uint8_t index,
                                                         std::vector<CompositeValue> components,
                                                         uint64_t limit);
asio::awaitable<Answer<Stats>> async_stats(DbHandle db);

// Closes `peer` (its database handles answer "peer is closed" from then on)
// and releases the handle's reference to the peer, which may end its
// connection, on the runtime's blocking pool. The close runs in a task of
// its own: cancelling the awaiting task ends only the wait for it.
asio::awaitable<void> async_close_peer(PeerHandle peer);
// Closes `peer` at once and leaves the release of the peer itself to the
// runtime's blocking pool; never waits (where the pool cannot take it, out
// of memory, the release happens here). For a handle dropped without
// `async_close_peer`.
void close_peer_in_background(PeerHandle peer);
// Closes `peer` and releases it here, waiting for its connection to end:
// for when nothing would run the background release to its end (the
// process is exiting).
void close_peer_here(PeerHandle peer);

}  // namespace tolvek_ffi
