// Sync, transact with retries, and the tempids of a transaction.
#include "peer/transact.h"

#include <string>
#include <utility>

#include "peer/connection.h"
#include "peer/seal.h"
#include "runtime/sleep.h"

namespace tolvek_peer {

using tolvek_core::Err;

bool retry_is_safe(const PeerError& error) {
  switch (error.kind()) {
    case PeerError::Kind::Transport:
      return true;
    case PeerError::Kind::Status: {
      const grpc::Status& status = error.grpc_status();
      const std::string& message = status.error_message();
      if (status.error_code() == grpc::StatusCode::FAILED_PRECONDITION) {
        return message.find("standby") != std::string::npos || message.find("deposed") != std::string::npos;
      }
      if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
        return message.find("connect") != std::string::npos;
      }
      return false;
    }
    default:
      return false;
  }
}

tolvek_core::Result<std::map<std::string, tolvek_core::EntityId>, PeerError> decode_tempids(
    tolvek_protocol::ByteView payload) {
  auto decoded = tolvek_protocol::decode_edn(payload);
  if (!decoded.ok()) return Err{PeerError::codec(std::move(decoded).error())};
  const tolvek_edn::Edn& value = *decoded;
  if (!value.is(tolvek_edn::Edn::Kind::Map)) return Err{PeerError::protocol("tempids must be a map")};
  std::map<std::string, tolvek_core::EntityId> out;
  // Equal keys stand next to each other (the decoder sorts a map's entries
  // stably) and the last one wins. A key repeated by reference to one
  // interned text compares equal without being read, so it is neither
  // copied nor looked up again: a reply naming a long text many times costs
  // no more than its size.
  const tolvek_edn::Edn* previous = nullptr;
  std::map<std::string, tolvek_core::EntityId>::iterator last;
  for (const auto& pair : value.pairs()) {
    if (!pair.first.is(tolvek_edn::Edn::Kind::Str) || !pair.second.is(tolvek_edn::Edn::Kind::Long)) {
      return Err{PeerError::protocol("bad tempid entry")};
    }
    std::int64_t id = pair.second.long_value();
    if (id < 0) return Err{PeerError::protocol("bad entity id")};
    const tolvek_core::EntityId eid(static_cast<std::uint64_t>(id));
    if (previous != nullptr && *previous == pair.first) {
      last->second = eid;
      continue;
    }
    last = out.insert_or_assign(std::string(pair.first.text()), eid).first;
    previous = &pair.first;
  }
  return out;
}

tolvek_core::Result<tolvek_db::Db, PeerError> Connection::sync(
    const tolvek_runtime::CancelToken& cancel) const {
  tolvek_protocol::TransactorClient client = inner_->client();
  tolvek_protocol::pb::SyncRequest request;
  request.set_database(inner_->config.database);
  request.set_min_t(0);
  auto response = client.sync(request, cancel);
  if (!response.ok()) return Err{PeerError::status(std::move(response).error())};
  return sync_to(response->basis_t(), cancel);
}

tolvek_core::Result<std::vector<tolvek_edn::Edn>, PeerError> Connection::seal_protected(
    std::vector<tolvek_edn::Edn> forms, const tolvek_runtime::CancelToken& cancel) const {
  tolvek_db::Db db = inner_->db();
  if (db.schema().protections().empty()) return forms;
  auto hydrator = this->hydrator(cancel);
  if (!hydrator.ok()) return Err{std::move(hydrator).error()};
  return seal::seal_forms(db, (*hydrator)->keys(), std::move(forms));
}

tolvek_core::Result<tolvek_protocol::pb::TransactResponse, PeerError> Connection::transact_raw_at(
    std::string tx_data, std::optional<std::uint64_t> at_t, const tolvek_runtime::CancelToken& cancel) const {
  tolvek_protocol::TransactorClient client = inner_->client();
  tolvek_protocol::pb::TransactRequest request;
  request.set_database(inner_->config.database);
  request.set_wire_version(tolvek_protocol::kWireVersion);
  request.set_tx_data(std::move(tx_data));
  if (at_t) request.set_at_t(*at_t);
  auto response = client.transact(request, cancel);
  if (!response.ok()) return Err{PeerError::status(std::move(response).error())};
  return std::move(response).value();
}

tolvek_core::Result<TxOutcome, PeerError> Connection::transact_at(
    std::vector<tolvek_edn::Edn> forms, std::optional<std::uint64_t> at_t,
    const tolvek_runtime::CancelToken& cancel) const {
  auto sealed = seal_protected(std::move(forms), cancel);
  if (!sealed.ok()) return Err{std::move(sealed).error()};
  std::vector<std::uint8_t> bytes =
      tolvek_protocol::encode_edn(tolvek_edn::Edn::Vector(std::move(sealed).value()));
  const std::string encoded(bytes.begin(), bytes.end());

  tolvek_runtime::Clock& clock = inner_->env.clock();
  const tolvek_runtime::TimePoint deadline = clock.now() + inner_->config.transact_timeout;
  tolvek_protocol::pb::TransactResponse response;
  for (;;) {
    auto attempt = transact_raw_at(encoded, at_t, cancel);
    if (attempt.ok()) {
      response = std::move(attempt).value();
      break;
    }
    PeerError error = std::move(attempt).error();
    // A cancelled caller ends the loop: its CANCELLED status is no retry case.
    if (!retry_is_safe(error) || clock.now() >= deadline) return Err{std::move(error)};
    auto slept = tolvek_runtime::sleep_for(inner_->config.initial_backoff, cancel, clock);
    if (!slept.ok()) return Err{cancelled_error()};
  }

  const std::string& tempid_bytes = response.tempids();
  auto tempids = decode_tempids(tolvek_protocol::ByteView(
      reinterpret_cast<const std::uint8_t*>(tempid_bytes.data()), tempid_bytes.size()));
  if (!tempids.ok()) return Err{std::move(tempids).error()};
  auto db = sync_to(response.basis_t(), cancel);
  if (!db.ok()) return Err{std::move(db).error()};
  return TxOutcome{response.basis_before(), response.basis_t(), response.tx_instant(),
                   std::move(tempids).value(), std::move(db).value()};
}

}  // namespace tolvek_peer
