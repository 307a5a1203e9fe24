// Transacting through a connection: what a transaction answers, which
// failed attempts may be retried, and reading the tempids a transactor
// assigned.
//
//   TxOutcome        the transactor's answer with the connection's database
//                    value once the transaction has been applied locally
//   retry_is_safe    true for errors after which the transactor cannot have
//                    applied the transaction: transport failures, a standby
//                    or deposed transactor (FAILED_PRECONDITION "standby" /
//                    "deposed"), a transactor the call could not reach
//                    (UNAVAILABLE "connect"); substrings are case-sensitive
//   decode_tempids   the tempids payload: a map from tempid text to a
//                    non-negative entity id
//
// The retry loop itself is Connection::async_transact_at (connection.h).
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/entity_id.h"
#include "core/result.h"
#include "db/database.h"
#include "peer/peer_error.h"
#include "protocol/codec.h"

namespace tolvek_peer {

struct TxOutcome {
  std::uint64_t basis_before = 0;
  // The transaction's own basis.
  std::uint64_t basis_t = 0;
  // Milliseconds since the Unix epoch, UTC.
  std::int64_t tx_instant = 0;
  std::map<std::string, tolvek_core::EntityId> tempids;
  // The connection's value once its applied basis reached basis_t.
  tolvek_db::Db db;
};

bool retry_is_safe(const PeerError& error);

// Fails with PeerError::Codec, or PeerError::Protocol "tempids must be a
// map", "bad tempid entry" or "bad entity id" (the first bad entry wins).
tolvek_core::Result<std::map<std::string, tolvek_core::EntityId>, PeerError> decode_tempids(
    tolvek_protocol::ByteView payload);

}  // namespace tolvek_peer
