#include "ffi/operations.h"

namespace tolvek_ffi {

using tolvek_core::Err;

FfiResult<tolvek_client::Db> current_db(const SharedPeer& peer, const tolvek_runtime::CancelToken& cancel) {
  auto db = peer->db(cancel);
  if (!db.ok()) return Err{FfiError::from_client(std::move(db.error()))};
  return std::move(*db);
}

FfiResult<tolvek_client::Db> synced_db(const PeerHandle& handle, const tolvek_runtime::CancelToken& cancel) {
  TOLVEK_TRY(SharedPeer peer, handle.peer());
  auto db = peer->sync(cancel);
  peer.reset();
  if (!db.ok()) return Err{FfiError::from_client(std::move(db.error()))};
  return std::move(*db);
}

FfiResult<TxReport> transact(const PeerHandle& handle, const CompositeValue& forms,
                             const tolvek_runtime::CancelToken& cancel) {
  tolvek_edn::Edn edn = forms.decode();
  if (!edn.is(tolvek_edn::Edn::Kind::Vector)) {
    return Err{FfiError::with_kind("transaction data must be a vector of forms", ErrorKind::Decode)};
  }
  std::vector<tolvek_edn::Edn> items(edn.items().begin(), edn.items().end());
  TOLVEK_TRY(SharedPeer peer, handle.peer());
  auto report = peer->transact(std::move(items), cancel);
  peer.reset();
  if (!report.ok()) return Err{FfiError::from_client(std::move(report.error()))};
  TxReport out{std::move(report->db_after), report->basis_before, report->basis_t, report->tx_instant, {}};
  out.tempids.reserve(report->tempids.size());
  for (const auto& [text, id] : report->tempids) out.tempids.emplace_back(text, id.raw());  // ascending
  return out;
}

FfiResult<CompositeValue> query(const tolvek_client::Db& db, const CompositeValue& query,
                                std::vector<CompositeValue> inputs, std::optional<uint64_t> fuel,
                                const tolvek_runtime::CancelToken& cancel) {
  auto answer =
      db.query_edn_with_fuel(query.decode(), CompositeValue::decode_all(std::move(inputs)), fuel, cancel);
  if (!answer.ok()) return Err{FfiError::from_client(std::move(answer.error()))};
  return CompositeValue::from_edn(std::move(answer->edn));
}

FfiResult<CompositeValue> pull(const tolvek_client::Db& db, const CompositeValue& pattern,
                               const CompositeValue& entity, const tolvek_runtime::CancelToken& cancel) {
  auto answer = db.pull_edn(pattern.decode(), entity.decode(), cancel);
  if (!answer.ok()) return Err{FfiError::from_client(std::move(answer.error()))};
  return CompositeValue::from_edn(std::move(*answer));
}

FfiResult<std::vector<Datom>> datoms(const tolvek_client::Db& db, uint8_t index,
                                     std::vector<CompositeValue> components, uint64_t limit,
                                     const tolvek_runtime::CancelToken& cancel) {
  auto rows = db.datoms(index, CompositeValue::decode_all(std::move(components)), limit, cancel);
  if (!rows.ok()) return Err{FfiError::from_client(std::move(rows.error()))};
  std::vector<Datom> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    out.push_back(Datom{r.e.raw(), r.a.raw(), CompositeValue::from_edn(std::move(r.v)), r.tx, r.added});
  }
  return out;
}

FfiResult<Stats> stats(const tolvek_client::Db& db, const tolvek_runtime::CancelToken& cancel) {
  auto s = db.stats(cancel);
  if (!s.ok()) return Err{FfiError::from_client(std::move(s.error()))};
  return Stats{s->basis_t, s->datom_count, s->entity_count, s->attribute_count};
}

}  // namespace tolvek_ffi
