// RemoteDbBackend: the database backend of a remote peer. Each read is one
// call of the peer server's PeerServer service carrying the client view as
// a DbViewSpec; the backend keeps no database state, caches nothing,
// retries nothing and checks no argument itself (the server answers bad
// ones with a status).
//
//   query   streamed chunks read to the end of the stream, then joined
//           (assemble_query_result); the shape comes from the first chunk
//           (query_shape.h), a relation when there is none. No fuel and
//           fuel 0 both send 0.
//   pull    one call; the result payload decoded
//   datoms  streamed chunks decoded as they arrive into one keyword table
//           per call, values rendered (render.h); limit sent unchanged
//   stats   one call; absent fields read as 0
//
// Failures: a failed call or an error in a stream is ClientError::Status,
// a payload that does not decode ClientError::Codec, chunks that cannot be
// joined ClientError::Decode. Nothing partial survives a failure.
//
// The calls go through the protocol's awaitable clients: no thread is held
// while a call waits. The awaiting task's cancellation cancels the call in
// flight and the read ends with its CANCELLED status
// (ClientError::Status). Each coroutine owns its request and the call; the
// backend must be alive when the awaitable is first resumed, and is not
// used after that.
//
// Ownership: owns its client (sharing the channel) and the database name.
// Thread safety: immutable; any number of calls at once, each on its own
// copy of the client.
#pragma once

#include <string>

#include "client/backend.h"
#include "protocol/clients.h"

namespace tolvek_client {

class RemoteDbBackend final : public DbBackend {
 public:
  RemoteDbBackend(tolvek_protocol::PeerServerClient client, std::string database)
      : client_(std::move(client)), database_(std::move(database)) {}

  std::string_view db_name() const override { return database_; }
  const tolvek_protocol::PeerServerClient& client() const { return client_; }

  asio::awaitable<ClientResult<QueryResult>> async_query(ClientView view, tolvek_edn::Edn query,
                                                         std::vector<tolvek_edn::Edn> inputs,
                                                         std::optional<uint64_t> fuel,
                                                         const std::atomic<bool>* stop) const override;
  asio::awaitable<ClientResult<tolvek_edn::Edn>> async_pull(ClientView view, tolvek_edn::Edn pattern,
                                                            tolvek_edn::Edn entity) const override;
  asio::awaitable<ClientResult<std::vector<DatomRow>>> async_datoms(ClientView view, uint8_t index,
                                                                    std::vector<tolvek_edn::Edn> components,
                                                                    uint64_t limit) const override;
  asio::awaitable<ClientResult<DbStats>> async_stats(ClientView view) const override;

 private:
  tolvek_protocol::PeerServerClient client_;
  std::string database_;
};

}  // namespace tolvek_client
