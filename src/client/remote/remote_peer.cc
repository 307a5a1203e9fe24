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
  std::map<std::string, EntityId>::iterator last;
  for (const auto& [key, value] : decoded.pairs()) {
    if (!key.is(Edn::Kind::Str) || !value.is(Edn::Kind::Long))
      return Err{ClientError::protocol("bad tempid entry")};
    if (value.long_value() < 0) return Err{ClientError::protocol("bad entity id")};
    const EntityId eid(static_cast<uint64_t>(value.long_value()));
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

ClientResult<RemotePeer> RemotePeer::connect(const std::string& endpoint, std::string database,
                                             std::optional<std::string> token,
                                             std::optional<tolvek_peer::TlsSettings> tls,
                                             const tolvek_runtime::CancelToken& cancel) {
  auto channel = tolvek_peer::open_channel(endpoint, tls, cancel);
  if (!channel.ok()) {
    tolvek_peer::PeerError e = std::move(channel).error();
    if (e.kind() == tolvek_peer::PeerError::Kind::Protocol)
      return Err{ClientError::protocol(e.protocol_text())};
    if (e.kind() == tolvek_peer::PeerError::Kind::Transport)
      return Err{ClientError::transport(e.transport_error())};
    return Err{ClientError::peer(std::move(e))};
  }
  tolvek_protocol::PeerServerClient client(std::move(channel).value(),
                                           tolvek_protocol::TokenInterceptor(std::move(token)));
  return RemotePeer(std::make_shared<const RemoteDbBackend>(std::move(client), std::move(database)));
}

ClientResult<Db> RemotePeer::db(const tolvek_runtime::CancelToken&) const {
  return Db(ClientView::current(), backend_);
}

ClientResult<Db> RemotePeer::sync(const tolvek_runtime::CancelToken& cancel) const { return db(cancel); }

ClientResult<TransactReport> RemotePeer::transact(std::vector<Edn> forms,
                                                  const tolvek_runtime::CancelToken& cancel) const {
  pb::TransactRequest request;
  request.set_database(std::string(backend_->db_name()));
  request.set_wire_version(tolvek_protocol::kWireVersion);
  auto tx_data = tolvek_protocol::encode_edn(Edn::Vector(std::move(forms)));
  request.set_tx_data(std::string(tx_data.begin(), tx_data.end()));
  const tolvek_protocol::PeerServerClient client = backend_->client();
  auto response = client.transact(request, cancel);
  if (!response.ok()) return Err{ClientError::status(std::move(response).error())};
  const std::string& raw = response->tempids();
  auto decoded = tolvek_protocol::decode_edn({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
  if (!decoded.ok()) return Err{ClientError::codec(std::move(decoded).error())};
  TOLVEK_TRY(auto tempids, remote::tempids_from(*decoded));
  return TransactReport{Db(ClientView::as_of(response->basis_t()), backend_), response->basis_before(),
                        response->basis_t(), response->tx_instant(), std::move(tempids)};
}

}  // namespace tolvek_client
