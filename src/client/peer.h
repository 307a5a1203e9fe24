// Peer: the interface of a connected peer, and TransactReport, the answer
// to a transaction. Two implementations: LocalPeer (in process over a live
// connection to the transactor) and RemotePeer (forwards to a peer server).
//
// async_db and async_sync answer a client database with the current view;
// async_transact takes the transaction forms. The operations are awaitables
// for coroutines of the asynchronous runtime: a waiting one holds no thread.
// Cancelling the awaiting task ends a call in flight promptly. The peer must
// outlive the awaited call.
//
// Ownership: held by shared reference. Thread safety: any number of
// operations may run at once from any threads.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_error.h"
#include "client/db.h"
#include "core/entity_id.h"
#include "edn/edn.h"

namespace tolvek_client {

struct TransactReport {
  Db db_after;
  uint64_t basis_before = 0;
  uint64_t basis_t = 0;
  int64_t tx_instant = 0;  // milliseconds since the Unix epoch, UTC
  std::map<std::string, tolvek_core::EntityId> tempids;
};

class Peer {
 public:
  virtual ~Peer() = default;

  virtual std::string_view db_name() const = 0;
  virtual asio::awaitable<ClientResult<Db>> async_db() const = 0;
  virtual asio::awaitable<ClientResult<TransactReport>> async_transact(
      std::vector<tolvek_edn::Edn> forms) const = 0;
  virtual asio::awaitable<ClientResult<Db>> async_sync() const = 0;
};

}  // namespace tolvek_client
