// Admin: the catalog client of one transactor endpoint, used to ask which
// storage holds a database.
//
// connect opens a channel to the configuration's first endpoint
// (open_channel: endpoint check, connect timeout, TLS) and makes the
// catalog client over it with the configuration's bearer token;
// storage_info calls GetStorageInfo for a database with no deadline of its
// own (cancelling the token ends it).
//
// Failures: connect gives open_channel's PeerError (Protocol for a text that
// is no URI, Transport for the rest); storage_info gives the call's status
// as PeerError::Status.
//
// Ownership: owns its channel; dropping the Admin releases it.
// Thread-safety: immutable; calls may run concurrently from any thread.
#pragma once

#include <string>

#include "core/result.h"
#include "peer/connect_config.h"
#include "peer/peer_error.h"
#include "protocol/clients.h"
#include "protocol/pb.h"
#include "runtime/cancel.h"

namespace tolvek_peer {

class Admin {
 public:
  // `config.endpoints` must hold at least one endpoint; only the first is
  // used.
  static tolvek_core::Result<Admin, PeerError> connect(const ConnectConfig& config,
                                                       const tolvek_runtime::CancelToken& cancel);

  tolvek_core::Result<tolvek_protocol::pb::GetStorageInfoResponse, PeerError> storage_info(
      const std::string& database, const tolvek_runtime::CancelToken& cancel) const;

 private:
  explicit Admin(tolvek_protocol::CatalogClient client) : client_(std::move(client)) {}

  tolvek_protocol::CatalogClient client_;
};

}  // namespace tolvek_peer
