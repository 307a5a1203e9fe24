/*
 * Runs the client operations behind the handles as coroutines and converts their results into the
 * handle layer's own types. Each operation takes a peer or database out of its handle, awaits one
 * client call on it and returns an Answer. That reference stays in the frame during the call, so
 * closing the handle meanwhile does not pull the peer or backend away. It then leaves inside the
 * Answer's KeepAlive, and whoever receives the Answer determines when it is dropped. The closing
 * functions at the end move the release of a peer to the blocking pool.
 */
#include "ffi/operations.h"

#include "runtime/async_blocking.h"
#include "runtime/async_runtime.h"

namespace tolvek_ffi {

using tolvek_client::Db;
using tolvek_core::Err;

// Each client call is made in a statement of its own and awaited in the
// next: the awaitable refers to the peer or backend this frame holds.

namespace {

// `kept` stays empty for failures that happen before a peer or database was taken.
template <class T>
Answer<T> failed(FfiError error, KeepAlive kept = {}) {
  return Answer<T>{Err{std::move(error)}, std::move(kept)};
}

}  // namespace

asio::awaitable<Answer<DbHandle>> async_current_db(PeerHandle handle) {
  auto taken = handle.peer();
  if (!taken.ok()) co_return failed<DbHandle>(std::move(taken.error()));
  SharedPeer peer = std::move(*taken);
  auto call = peer->async_db();
  auto db = co_await std::move(call);
  if (!db.ok()) co_return failed<DbHandle>(FfiError::from_client(std::move(db.error())), KeepAlive(peer));
  // If the peer was closed during the await, make returns a handle that is already closed, so the
  // call succeeds but using the handle answers "peer is closed".
  co_return Answer<DbHandle>{DbHandle::make(std::move(*db), handle.state()), KeepAlive(std::move(peer))};
}

asio::awaitable<Answer<DbHandle>> async_synced_db(PeerHandle handle) {
  auto taken = handle.peer();
  if (!taken.ok()) co_return failed<DbHandle>(std::move(taken.error()));
  SharedPeer peer = std::move(*taken);
  // Follows the same steps as async_current_db; only the client call differs.
  auto call = peer->async_sync();
  auto db = co_await std::move(call);
  if (!db.ok()) co_return failed<DbHandle>(FfiError::from_client(std::move(db.error())), KeepAlive(peer));
  co_return Answer<DbHandle>{DbHandle::make(std::move(*db), handle.state()), KeepAlive(std::move(peer))};
}

asio::awaitable<Answer<TxReport>> async_transact(PeerHandle handle, CompositeValue forms) {
  tolvek_edn::Edn edn = forms.decode();
  // Checked before the peer is taken, so a map passed to a closed handle reports the Decode error,
  // not the closed peer.
  if (!edn.is(tolvek_edn::Edn::Kind::Vector)) {
    co_return failed<TxReport>(
        FfiError::with_kind("transaction data must be a vector of forms", ErrorKind::Decode));
  }
  std::vector<tolvek_edn::Edn> items(edn.items().begin(), edn.items().end());
  auto taken = handle.peer();
  if (!taken.ok()) co_return failed<TxReport>(std::move(taken.error()));
  SharedPeer peer = std::move(*taken);
  auto call = peer->async_transact(std::move(items));
  auto report = co_await std::move(call);
  if (!report.ok()) {
    co_return failed<TxReport>(FfiError::from_client(std::move(report.error())), KeepAlive(std::move(peer)));
  }
  // The report is returned even if the peer was closed while the transaction ran. Only its
  // database handle is closed then; the basis values, the instant and the tempids remain usable.
  TxReport out{DbHandle::make(std::move(report->db_after), handle.state()),
               report->basis_before,
               report->basis_t,
               report->tx_instant,
               {}};
  out.tempids.reserve(report->tempids.size());
  for (const auto& [text, id] : report->tempids) out.tempids.emplace_back(text, id.raw());  // ascending
  co_return Answer<TxReport>{std::move(out), KeepAlive(std::move(peer))};
}

asio::awaitable<Answer<CompositeValue>> async_query(DbHandle handle, CompositeValue query,
                                                    std::vector<CompositeValue> inputs,
                                                    std::optional<uint64_t> fuel,
                                                    const std::atomic<bool>* stop) {
  // The handle is checked before the query and its inputs are decoded, so a closed handle costs no
  // decoding.
  auto taken = handle.db();
  if (!taken.ok()) co_return failed<CompositeValue>(std::move(taken.error()));
  Db db = std::move(*taken);
  // `stop` is passed on as a bare pointer that this frame does not own, so the flag must outlive
  // the operation. `fuel` goes on unchanged, also when it is empty.
  auto call =
      db.async_query_edn_with_fuel(query.decode(), CompositeValue::decode_all(std::move(inputs)), fuel, stop);
  auto answer = co_await std::move(call);
  if (!answer.ok()) {
    co_return failed<CompositeValue>(FfiError::from_client(std::move(answer.error())),
                                     KeepAlive(std::move(db)));
  }
  co_return Answer<CompositeValue>{CompositeValue::from_edn(std::move(answer->edn)),
                                   KeepAlive(std::move(db))};
}

// Differs from async_query in its result: the table is moved into the Answer as it is, with no
// conversion to a CompositeValue.
asio::awaitable<Answer<tolvek_query::ResultTable>> async_query_table(DbHandle handle, CompositeValue query,
                                                                     std::vector<CompositeValue> inputs,
                                                                     std::optional<uint64_t> fuel,
                                                                     const std::atomic<bool>* stop) {
  using Table = tolvek_query::ResultTable;
  auto taken = handle.db();
  if (!taken.ok()) co_return failed<Table>(std::move(taken.error()));
  Db db = std::move(*taken);
  auto call = db.async_query_table_with_fuel(query.decode(), CompositeValue::decode_all(std::move(inputs)),
                                             fuel, stop);
  auto answer = co_await std::move(call);
  if (!answer.ok())
    co_return failed<Table>(FfiError::from_client(std::move(answer.error())), KeepAlive(std::move(db)));
  co_return Answer<Table>{std::move(*answer), KeepAlive(std::move(db))};
}

asio::awaitable<Answer<CompositeValue>> async_pull(DbHandle handle, CompositeValue pattern,
                                                   CompositeValue entity) {
  auto taken = handle.db();
  if (!taken.ok()) co_return failed<CompositeValue>(std::move(taken.error()));
  Db db = std::move(*taken);
  // Pattern and entity are both decoded before the call is awaited, and the result is encoded
  // again on the way out.
  auto call = db.async_pull_edn(pattern.decode(), entity.decode());
  auto answer = co_await std::move(call);
  if (!answer.ok()) {
    co_return failed<CompositeValue>(FfiError::from_client(std::move(answer.error())),
                                     KeepAlive(std::move(db)));
  }
  co_return Answer<CompositeValue>{CompositeValue::from_edn(std::move(*answer)), KeepAlive(std::move(db))};
}

asio::awaitable<Answer<std::vector<Datom>>> async_datoms(DbHandle handle, uint8_t index,
                                                         std::vector<CompositeValue> components,
                                                         uint64_t limit) {
  using Rows = std::vector<Datom>;
  auto taken = handle.db();
  if (!taken.ok()) co_return failed<Rows>(std::move(taken.error()));
  Db db = std::move(*taken);
  // `index` and `limit` are handed on as given; which values are valid is settled by the client
  // database.
  auto call = db.async_datoms(index, CompositeValue::decode_all(std::move(components)), limit);
  auto rows = co_await std::move(call);
  if (!rows.ok())
    co_return failed<Rows>(FfiError::from_client(std::move(rows.error())), KeepAlive(std::move(db)));
  Rows out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    // Rows keep the order in which the client returned them. Entity and attribute become raw
    // numbers, and the value is moved out of its row, which is not read again.
    out.push_back(Datom{r.e.raw(), r.a.raw(), CompositeValue::from_edn(std::move(r.v)), r.tx, r.added});
  }
  co_return Answer<Rows>{std::move(out), KeepAlive(std::move(db))};
}

asio::awaitable<Answer<Stats>> async_stats(DbHandle handle) {
  auto taken = handle.db();
  if (!taken.ok()) co_return failed<Stats>(std::move(taken.error()));
  Db db = std::move(*taken);
  auto call = db.async_stats();
  auto s = co_await std::move(call);
  if (!s.ok()) co_return failed<Stats>(FfiError::from_client(std::move(s.error())), KeepAlive(std::move(db)));
  // Copies four counters into the handle layer's own struct, so callers do not depend on the
  // client's type.
  co_return Answer<Stats>{Stats{s->basis_t, s->datom_count, s->entity_count, s->attribute_count},
                          KeepAlive(std::move(db))};
}

namespace {

// Releases `peer`, perhaps its last reference, on the blocking pool.
asio::awaitable<void> release_on_pool(SharedPeer peer) {
  // The reset happens inside the call, so the reference goes on the pool thread wherever the
  // callable itself is destroyed later.
  auto release = [peer = std::move(peer)]() mutable { peer.reset(); };
  co_await tolvek_runtime::run_blocking(std::move(release));
}

asio::awaitable<void> close_on_pool(PeerHandle handle) {
  // The callable holds a copy of the handle. Once it has run, the shared state's peer slot is
  // empty, so dropping the remaining copies frees no peer.
  auto close = [handle] { close_peer_here(handle); };
  co_await tolvek_runtime::run_blocking(std::move(close));
}

}  // namespace

asio::awaitable<void> async_close_peer(PeerHandle peer) {
  // The close runs as a spawned task and is then joined, so by the time this returns the peer slot
  // is empty and the listed database states are closed.
  auto closing = tolvek_runtime::spawn_async(close_on_pool(std::move(peer)));
  (void)co_await closing.join_async();
}

void close_peer_in_background(PeerHandle handle) {
  // Taken before the close, so the close itself never releases the last
  // reference here.
  FfiResult<SharedPeer> taken = handle.peer();
  // Runs on the calling thread, so the handles answer "peer is closed" as soon as this function
  // returns; only the release of the peer itself is left to the pool.
  handle.close();
  // A handle that was already closed gave no reference, so there is nothing to hand over.
  if (!taken.ok()) return;
  SharedPeer peer = std::move(*taken);
  try {
    // Moved: a copy left here could be the last once the pool is done.
    (void)tolvek_runtime::spawn_async(release_on_pool(std::move(peer)));
  } catch (const std::exception&) {
    // Out of memory: what was not handed over is released here.
  }
}

// Closes on the current thread, so if the slot held the last reference, the peer's destructor runs
// here; close_on_pool calls this from the pool.
void close_peer_here(PeerHandle peer) { peer.close(); }

}  // namespace tolvek_ffi
