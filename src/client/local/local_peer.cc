// The local peer: snapshots of the connection's value in fresh backends.
#include "client/local/local_peer.h"

#include <string>
#include <utility>

#include "client/local/local_backend.h"

namespace tolvek_client {

using tolvek_core::Err;

namespace local {

asio::awaitable<tolvek_core::Result<SharedHydrator, tolvek_peer::PeerError>>
ConnectionHydrators::async_hydrator() const {
  // Hands the call on unchanged, so one build serves the backends of this connection, and a failed
  // one reaches them as a PeerError.
  co_return co_await conn_->async_hydrator();
}

}  // namespace local

asio::awaitable<ClientResult<LocalPeer>> LocalPeer::async_connect(tolvek_peer::ConnectConfig config,
                                                                  tolvek_runtime::Env env) {
  auto conn = co_await tolvek_peer::Connection::async_connect(std::move(config), std::move(env));
  if (!conn.ok()) co_return Err{ClientError::peer(std::move(conn).error())};
  co_return LocalPeer(std::move(conn).value());
}

Db LocalPeer::snapshot_db(tolvek_db::Db db) const {
  // The name is copied because db_name() is only a view, while the backend may outlive this peer.
  // Sharing hydrators_ is what makes the backend hold the connection.
  auto backend = std::make_shared<const LocalDbBackend>(std::move(db), std::string(db_name()), hydrators_);
  return Db(ClientView::current(), std::move(backend));
}

// An awaitable starts when awaited, so the snapshot is the value current then, not when async_db
// was called.
asio::awaitable<ClientResult<Db>> LocalPeer::async_db() const { co_return snapshot_db(conn_->db()); }

asio::awaitable<ClientResult<Db>> LocalPeer::async_sync() const {
  // The connection is held for the whole call.
  tolvek_peer::Connection::Ptr conn = conn_;
  auto synced = co_await conn->async_sync();
  if (!synced.ok()) co_return Err{ClientError::peer(std::move(synced).error())};
  // Wraps the value the sync answered with; reading conn_->db() here could pick up a later one.
  co_return snapshot_db(std::move(synced).value());
}

asio::awaitable<ClientResult<TransactReport>> LocalPeer::async_transact(
    std::vector<tolvek_edn::Edn> forms) const {
  // This copy lives in the coroutine frame and keeps the connection alive across the wait.
  tolvek_peer::Connection::Ptr conn = conn_;
  auto outcome = co_await conn->async_transact(std::move(forms));
  if (!outcome.ok()) co_return Err{ClientError::peer(std::move(outcome).error())};
  tolvek_peer::TxOutcome& tx = *outcome;
  // db_after comes from the outcome's own database, so it matches the basis_t beside it even if
  // other transactions have been applied since.
  co_return TransactReport{snapshot_db(std::move(tx.db)), tx.basis_before, tx.basis_t, tx.tx_instant,
                           std::move(tx.tempids)};
}

}  // namespace tolvek_client
