#include "ffi/operations.h"

namespace tolvek_ffi {

using tolvek_core::Err;
using tolvek_runtime::CancelToken;

// Each client call is made in a statement of its own and awaited in the
// next: the awaitable refers to the peer or backend this frame holds.

asio::awaitable<FfiResult<tolvek_client::Db>> async_current_db(SharedPeer peer, CancelToken cancel) {
  auto call = peer->async_db(std::move(cancel));
  auto db = co_await std::move(call);
  if (!db.ok()) co_return Err{FfiError::from_client(std::move(db.error()))};
  co_return std::move(*db);
}

asio::awaitable<FfiResult<tolvek_client::Db>> async_synced_db(PeerHandle handle, CancelToken cancel) {
  auto taken = handle.peer();
  if (!taken.ok()) co_return Err{std::move(taken.error())};
  SharedPeer peer = std::move(*taken);
  auto call = peer->async_sync(std::move(cancel));
  auto db = co_await std::move(call);
  peer.reset();
  if (!db.ok()) co_return Err{FfiError::from_client(std::move(db.error()))};
  co_return std::move(*db);
}

asio::awaitable<FfiResult<TxReport>> async_transact(PeerHandle handle, CompositeValue forms,
                                                    CancelToken cancel) {
  tolvek_edn::Edn edn = forms.decode();
  if (!edn.is(tolvek_edn::Edn::Kind::Vector)) {
    co_return Err{FfiError::with_kind("transaction data must be a vector of forms", ErrorKind::Decode)};
  }
  std::vector<tolvek_edn::Edn> items(edn.items().begin(), edn.items().end());
  auto taken = handle.peer();
  if (!taken.ok()) co_return Err{std::move(taken.error())};
  SharedPeer peer = std::move(*taken);
  auto call = peer->async_transact(std::move(items), std::move(cancel));
  auto report = co_await std::move(call);
  peer.reset();
  if (!report.ok()) co_return Err{FfiError::from_client(std::move(report.error()))};
  TxReport out{std::move(report->db_after), report->basis_before, report->basis_t, report->tx_instant, {}};
  out.tempids.reserve(report->tempids.size());
  for (const auto& [text, id] : report->tempids) out.tempids.emplace_back(text, id.raw());  // ascending
  co_return out;
}

asio::awaitable<FfiResult<CompositeValue>> async_query(tolvek_client::Db db, CompositeValue query,
                                                       std::vector<CompositeValue> inputs,
                                                       std::optional<uint64_t> fuel,
                                                       const std::atomic<bool>* stop, CancelToken cancel) {
  auto call = db.async_query_edn_with_fuel(query.decode(), CompositeValue::decode_all(std::move(inputs)),
                                           fuel, stop, std::move(cancel));
  auto answer = co_await std::move(call);
  if (!answer.ok()) co_return Err{FfiError::from_client(std::move(answer.error()))};
  co_return CompositeValue::from_edn(std::move(answer->edn));
}

asio::awaitable<FfiResult<tolvek_query::ResultTable>> async_query_table(
    tolvek_client::Db db, CompositeValue query, std::vector<CompositeValue> inputs,
    std::optional<uint64_t> fuel, const std::atomic<bool>* stop, CancelToken cancel) {
  auto call = db.async_query_table_with_fuel(query.decode(), CompositeValue::decode_all(std::move(inputs)),
                                             fuel, stop, std::move(cancel));
  auto answer = co_await std::move(call);
  if (!answer.ok()) co_return Err{FfiError::from_client(std::move(answer.error()))};
  co_return std::move(*answer);
}

asio::awaitable<FfiResult<CompositeValue>> async_pull(tolvek_client::Db db, CompositeValue pattern,
                                                      CompositeValue entity, CancelToken cancel) {
  auto call = db.async_pull_edn(pattern.decode(), entity.decode(), std::move(cancel));
  auto answer = co_await std::move(call);
  if (!answer.ok()) co_return Err{FfiError::from_client(std::move(answer.error()))};
  co_return CompositeValue::from_edn(std::move(*answer));
}

asio::awaitable<FfiResult<std::vector<Datom>>> async_datoms(tolvek_client::Db db, uint8_t index,
                                                            std::vector<CompositeValue> components,
                                                            uint64_t limit, CancelToken cancel) {
  auto call =
      db.async_datoms(index, CompositeValue::decode_all(std::move(components)), limit, std::move(cancel));
  auto rows = co_await std::move(call);
  if (!rows.ok()) co_return Err{FfiError::from_client(std::move(rows.error()))};
  std::vector<Datom> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back(Datom{r.e.raw(), r.a.raw(), CompositeValue::from_edn(std::move(r.v)), r.tx, r.added});
  }
  co_return out;
}

asio::awaitable<FfiResult<Stats>> async_stats(tolvek_client::Db db, CancelToken cancel) {
  auto call = db.async_stats(std::move(cancel));
  auto s = co_await std::move(call);
  if (!s.ok()) co_return Err{FfiError::from_client(std::move(s.error()))};
  co_return Stats{s->basis_t, s->datom_count, s->entity_count, s->attribute_count};
}

}  // namespace tolvek_ffi
