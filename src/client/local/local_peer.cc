// The local peer: snapshots of the connection's value in fresh backends.
#include "client/local/local_peer.h"

#include <string>
#include <utility>

#include "client/local/local_backend.h"

namespace tolvek_client {

using tolvek_core::Err;

ClientResult<LocalPeer> LocalPeer::connect(tolvek_peer::ConnectConfig config, tolvek_runtime::Env env,
                                           const tolvek_runtime::CancelToken& cancel) {
  auto conn = tolvek_peer::Connection::connect(std::move(config), std::move(env), cancel);
  if (!conn.ok()) return Err{ClientError::peer(std::move(conn).error())};
  return LocalPeer(std::move(conn).value());
}

Db LocalPeer::snapshot_db(tolvek_db::Db db) const {
  auto backend = std::make_shared<const LocalDbBackend>(std::move(db), std::string(db_name()), hydrators_);
  return Db(ClientView::current(), std::move(backend));
}

ClientResult<Db> LocalPeer::db(const tolvek_runtime::CancelToken&) const { return snapshot_db(conn_->db()); }

ClientResult<Db> LocalPeer::sync(const tolvek_runtime::CancelToken& cancel) const {
  auto synced = conn_->sync(cancel);
  if (!synced.ok()) return Err{ClientError::peer(std::move(synced).error())};
  return snapshot_db(std::move(synced).value());
}

ClientResult<TransactReport> LocalPeer::transact(std::vector<tolvek_edn::Edn> forms,
                                                 const tolvek_runtime::CancelToken& cancel) const {
  auto outcome = conn_->transact(std::move(forms), cancel);
  if (!outcome.ok()) return Err{ClientError::peer(std::move(outcome).error())};
  tolvek_peer::TxOutcome& tx = *outcome;
  return TransactReport{snapshot_db(std::move(tx.db)), tx.basis_before, tx.basis_t, tx.tx_instant,
                        std::move(tx.tempids)};
}

}  // namespace tolvek_client
