// LocalPeer: the peer that works in process over a live Connection to the
// transactor. Reads never leave the process: async_db hands out a snapshot
// of the connection's current database value in a fresh LocalDbBackend and
// never waits. Writes go through the connection's coroutines (sync;
// transact with sealing and the retry rule), holding no thread while they
// wait, and their answers carry a fresh snapshot taken once the
// connection's run loop has applied the transactor's answer.
//
// Every call of async_db, async_sync or async_transact makes a new backend
// over a new snapshot; a backend keeps its snapshot for its whole life.
// Each backend asks the connection for its hydrator (ConnectionHydrators),
// and so holds the connection too: the connection ends with the last of the
// peer and its backends.
//
// Ownership: shares the connection. Thread safety: immutable; any number of
// calls at once (the peer takes no lock itself).
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "client/local/hydrator_source.h"
#include "client/peer.h"
#include "peer/connect_config.h"
#include "peer/connection.h"
#include "runtime/env.h"

namespace tolvek_client {

namespace local {

// The connection's one hydrator, for the backends made from it.
class ConnectionHydrators final : public HydratorSource {
 public:
  explicit ConnectionHydrators(tolvek_peer::Connection::Ptr conn) : conn_(std::move(conn)) {}
  asio::awaitable<tolvek_core::Result<SharedHydrator, tolvek_peer::PeerError>> async_hydrator()
      const override;

 private:
  tolvek_peer::Connection::Ptr conn_;
};

}  // namespace local

class LocalPeer final : public Peer {
 public:
  explicit LocalPeer(tolvek_peer::Connection::Ptr conn)
      : conn_(conn), hydrators_(std::make_shared<const local::ConnectionHydrators>(std::move(conn))) {}

  // A PeerError of connecting is ClientError::Peer.
  static asio::awaitable<ClientResult<LocalPeer>> async_connect(tolvek_peer::ConnectConfig config,
                                                                tolvek_runtime::Env env);

  std::string_view db_name() const override { return conn_->config().database; }
  // The current value; no network traffic, never fails, never suspends.
  asio::awaitable<ClientResult<Db>> async_db() const override;
  asio::awaitable<ClientResult<TransactReport>> async_transact(
      std::vector<tolvek_edn::Edn> forms) const override;
  asio::awaitable<ClientResult<Db>> async_sync() const override;

  // The current view over a new backend holding `db`.
  Db snapshot_db(tolvek_db::Db db) const;

  const tolvek_peer::Connection::Ptr& conn() const { return conn_; }

 private:
  tolvek_peer::Connection::Ptr conn_;
  std::shared_ptr<const local::ConnectionHydrators> hydrators_;
};

}  // namespace tolvek_client
