// The peer and database operations as the Python layer calls them: their
// arguments and answers are composite values and plain records, their
// errors FfiErrors (a client error through FfiError::from_client), so the
// caller needs nothing of the client layer's types beyond the handles.
//
// Each operation is a coroutine for the asynchronous runtime
// (runtime/async_runtime.h) that awaits the client layer's awaitable form
// (client/peer.h, client/backend.h): a wait on the network or the
// transactor holds no thread, and a local read runs its CPU work on the
// awaiting worker (it suspends only for the first build of its
// connection's hydrator). Arguments are taken by value and the operation
// holds the peer or client database it calls while the call runs.
// Cancelling the token, or the awaiting task, ends a call in flight (a
// gRPC call is cancelled, a wait ended); a local query's evaluation, which
// holds its worker until it ends, stops once its stop flag (may be null,
// borrowed for the call; client/backend.h) is set. Any runtime worker.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi/composite.h"
#include "ffi/error.h"
#include "ffi/handles.h"
#include "query/result_table.h"
#include "runtime/cancel.h"

namespace tolvek_ffi {

struct TxReport {
  tolvek_client::Db db_after;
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
asio::awaitable<FfiResult<tolvek_client::Db>> async_current_db(SharedPeer peer,
                                                               tolvek_runtime::CancelToken cancel);
// The peer's value once synced with the transactor ("peer is closed" when
// the handle is). The call's peer reference is dropped before it answers.
asio::awaitable<FfiResult<tolvek_client::Db>> async_synced_db(PeerHandle peer,
                                                              tolvek_runtime::CancelToken cancel);
// `forms` must be a vector of forms ("transaction data must be a vector of
// forms", kind Decode), checked before the peer is asked for. The call's
// peer reference is dropped before it answers.
asio::awaitable<FfiResult<TxReport>> async_transact(PeerHandle peer, CompositeValue forms,
                                                    tolvek_runtime::CancelToken cancel);

asio::awaitable<FfiResult<CompositeValue>> async_query(tolvek_client::Db db, CompositeValue query,
                                                       std::vector<CompositeValue> inputs,
                                                       std::optional<uint64_t> fuel,
                                                       const std::atomic<bool>* stop,
                                                       tolvek_runtime::CancelToken cancel);
// async_query's result as a query::ResultTable: a table of rows where the
// backend makes one, else the value async_query answers, whole.
asio::awaitable<FfiResult<tolvek_query::ResultTable>> async_query_table(
    tolvek_client::Db db, CompositeValue query, std::vector<CompositeValue> inputs,
    std::optional<uint64_t> fuel, const std::atomic<bool>* stop, tolvek_runtime::CancelToken cancel);
asio::awaitable<FfiResult<CompositeValue>> async_pull(tolvek_client::Db db, CompositeValue pattern,
                                                      CompositeValue entity,
                                                      tolvek_runtime::CancelToken cancel);
asio::awaitable<FfiResult<std::vector<Datom>>> async_datoms(tolvek_client::Db db, uint8_t index,
                                                            std::vector<CompositeValue> components,
                                                            uint64_t limit,
                                                            tolvek_runtime::CancelToken cancel);
asio::awaitable<FfiResult<Stats>> async_stats(tolvek_client::Db db, tolvek_runtime::CancelToken cancel);

}  // namespace tolvek_ffi
