// RemotePeer: a peer that keeps no database of its own and forwards every
// read and write to a peer server. Reads go through its one RemoteDbBackend;
// the peer itself makes only the Transact call.
//
// async_connect: the endpoint text as given ("bad endpoint: {}" as
// ClientError::Protocol when it is no URI), optional TLS, an eager connect
// within 10 seconds (ClientError::Transport on failure, the time-out
// included), then the client with the bearer token. No method is called:
// a refused token or unknown database shows at the first call.
// async_db and async_sync: the current view over the shared backend; no
// network, answered at once. async_transact: one Transact call with the
// forms as a vector, no retry, no sealing; the tempids payload must be a
// map of text to non-negative long ("tempids must be a map", "bad tempid
// entry", "bad entity id" as ClientError::Protocol; a later equal text
// wins); db_after is the as-of view at the new basis over the same backend.
// No thread is held while the call waits; the awaiting task's cancellation
// cancels it, ending with the call's CANCELLED status.
//
// Ownership: shares its backend with every client database it hands out;
// the channel closes with the last of them. Thread safety: immutable; any
// number of calls at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/peer.h"
#include "client/remote/remote_backend.h"
#include "edn/edn.h"
#include "peer/connect_config.h"
#include "runtime/clock.h"

namespace tolvek_client {

namespace remote {
// The tempids of a transaction answer, checked as above.
ClientResult<std::map<std::string, tolvek_core::EntityId>> tempids_from(const tolvek_edn::Edn& decoded);
}  // namespace remote

class RemotePeer final : public Peer {
 public:
  explicit RemotePeer(std::shared_ptr<const RemoteDbBackend> backend) : backend_(std::move(backend)) {}

  std::string_view db_name() const override { return backend_->db_name(); }
  // The connect wait holds no thread and its 10-second timeout runs on
  // `clock` (which must outlive the wait).
  // Cancelling the awaiting task drops it at once; the channel and its socket
  // go with it.
  static asio::awaitable<ClientResult<RemotePeer>> async_connect(
      std::string endpoint, std::string database, std::optional<std::string> token,
      std::optional<tolvek_peer::TlsSettings> tls,
      tolvek_runtime::Clock& clock = tolvek_runtime::Clock::real());

  asio::awaitable<ClientResult<Db>> async_db() const override;
  asio::awaitable<ClientResult<TransactReport>> async_transact(
      std::vector<tolvek_edn::Edn> forms) const override;
  asio::awaitable<ClientResult<Db>> async_sync() const override;

  const std::shared_ptr<const RemoteDbBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<const RemoteDbBackend> backend_;
};

}  // namespace tolvek_client
