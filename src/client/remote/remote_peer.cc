/*
 * Opens a connection to a peer server and turns the answers to transactions into reports.
 * async_connect awaits a channel, and connected wraps it in a client and a backend that is shared
 * from then on. async_transact builds one request, awaits the call and hands the answer to
 * transact_report, which decodes the tempids payload and has tempids_from check it before a report
 * is built. Every Db made here holds the same shared backend, so it stays usable after the peer is
 * gone.
 */
#include "client/remote/remote_peer.h"

#include "peer/channel.h"
#include "protocol/codec.h"

namespace tolvek_client {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_edn::Edn;
namespace pb = tolvek_protocol::pb;

namespace remote {

ClientResult<std::map<std::string, EntityId>> tempids_from(const Edn& decoded) {
  if (!decoded.is(Edn::Kind::Map)) return Err{ClientError::protocol("tempids must be a map")};
  std::map<std::string, EntityId> out;
  // As the transactor's tempids (peer/transact.cc): equal keys are
  // neighbours, the last wins, and a key that is the same interned text as
  // the one before is neither copied nor looked up again.
  const Edn* previous = nullptr;
  // Set by the first insertion, and read only once previous is non-null, which happens after that
  // insertion. Inserting into a std::map leaves its iterators valid, so it still points at the
  // entry for the previous key.
  std::map<std::string, EntityId>::iterator last;
  for (const auto& [key, value] : decoded.pairs()) {
    if (!key.is(Edn::Kind::Str) || !value.is(Edn::Kind::Long))
      return Err{ClientError::protocol("bad tempid entry")};
    // Tested before the cast, because -1 would otherwise become the entity id 2^64 - 1.
    if (value.long_value() < 0) return Err{ClientError::protocol("bad entity id")};
    const EntityId eid(static_cast<uint64_t>(value.long_value()));
    // The pairs ("a" 5), ("a" 7), ("b" 9) take this branch once, at the second pair, and give a =
    // 7, b = 9. An equal key that is not a neighbour goes through insert_or_assign, where the
    // later value wins as well.
    if (previous != nullptr && *previous == key) {
      last->second = eid;
      continue;
    }
    last = out.insert_or_assign(std::string(key.text()), eid).first;
    previous = &key;
  }
  return out;
}

}  // namespace remote

namespace {

// Protocol and transport failures become the client's own kinds, so callers see them as they see
// such failures elsewhere; other kinds travel whole inside ClientError::peer.
ClientError connect_error(tolvek_peer::PeerError e) {
  if (e.kind() == tolvek_peer::PeerError::Kind::Protocol) return ClientError::protocol(e.protocol_text());
  if (e.kind() == tolvek_peer::PeerError::Kind::Transport) return ClientError::transport(e.transport_error());
  return ClientError::peer(std::move(e));
}

RemotePeer connected(std::shared_ptr<grpc::Channel> channel, std::string database,
                     std::optional<std::string> token) {
  tolvek_protocol::PeerServerClient client(std::move(channel),
                                           tolvek_protocol::TokenInterceptor(std::move(token)));
  return RemotePeer(std::make_shared<const RemoteDbBackend>(std::move(client), std::move(database)));
}

pb::TransactRequest transact_request(std::string_view database, std::vector<Edn> forms) {
  pb::TransactRequest request;
  request.set_database(std::string(database));
  request.set_wire_version(tolvek_protocol::kWireVersion);
  // All forms travel as one EDN vector; an empty list is sent as an empty vector, not refused
  // here.
  auto tx_data = tolvek_protocol::encode_edn(Edn::Vector(std::move(forms)));
  request.set_tx_data(std::string(tx_data.begin(), tx_data.end()));
  return request;
}

ClientResult<TransactReport> transact_report(tolvek_protocol::CallResult<pb::TransactResponse> response,
                                             const std::shared_ptr<const RemoteDbBackend>& backend) {
  // The status is tested first because the response has fields to read only when the call
  // succeeded.
  if (!response.ok()) return Err{ClientError::status(std::move(response).error())};
  const std::string& raw = response->tempids();
  auto decoded = tolvek_protocol::decode_edn({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
  if (!decoded.ok()) return Err{ClientError::codec(std::move(decoded).error())};
  TOLVEK_TRY(auto tempids, remote::tempids_from(*decoded));
  // The view is fixed at this transaction's own basis, so reads through it leave out later
  // transactions.
  return TransactReport{Db(ClientView::as_of(response->basis_t()), backend), response->basis_before(),
                        response->basis_t(), response->tx_instant(), std::move(tempids)};
}

}  // namespace

asio::awaitable<ClientResult<RemotePeer>> RemotePeer::async_connect(
    std::string endpoint, std::string database, std::optional<std::string> token,
    std::optional<tolvek_peer::TlsSettings> tls, tolvek_runtime::Clock& clock) {
  auto channel = co_await tolvek_peer::async_open_channel(std::move(endpoint), std::move(tls), clock);
  if (!channel.ok()) co_return Err{connect_error(std::move(channel).error())};
  co_return connected(std::move(channel).value(), std::move(database), std::move(token));
}

// No network: answered at once, without suspending.
asio::awaitable<ClientResult<Db>> RemotePeer::async_db() const {
  co_return Db(ClientView::current(), backend_);
}

// Same answer as async_db: the current view names no basis, so there is nothing to fetch
// beforehand.
asio::awaitable<ClientResult<Db>> RemotePeer::async_sync() const {
  co_return Db(ClientView::current(), backend_);
}

asio::awaitable<ClientResult<TransactReport>> RemotePeer::async_transact(std::vector<Edn> forms) const {
  // The backend is held from here on: the peer is not touched after the
  // call suspends.
  std::shared_ptr<const RemoteDbBackend> backend = backend_;
  pb::TransactRequest request = transact_request(backend->db_name(), std::move(forms));
  auto call = backend->client().async_transact(std::move(request));
  auto response = co_await std::move(call);
  co_return transact_report(std::move(response), backend);
}

}  // namespace tolvek_client
