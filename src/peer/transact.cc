// Sync, transact with retries, and the tempids of a transaction.
#include "peer/transact.h"

#include <algorithm>
#include <string>
#include <utility>

#include "peer/connection.h"
#include "peer/connection_state.h"
#include "peer/seal.h"
#include "protocol/pb.h"
#include "runtime/async_sleep.h"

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

namespace {

tolvek_protocol::pb::SyncRequest sync_request(const Inner& inner) {
  tolvek_protocol::pb::SyncRequest request;
  request.set_database(inner.config.database);
  request.set_min_t(0);
  return request;
}

tolvek_protocol::pb::TransactRequest transact_request(const Inner& inner, std::string tx_data,
                                                      std::optional<std::uint64_t> at_t) {
  tolvek_protocol::pb::TransactRequest request;
  request.set_database(inner.config.database);
  request.set_wire_version(tolvek_protocol::kWireVersion);
  request.set_tx_data(std::move(tx_data));
  if (at_t) request.set_at_t(*at_t);
  return request;
}

// What one Transact call answered.
struct TransactAnswer {
  std::uint64_t basis_before = 0;
  std::uint64_t basis_t = 0;
  std::int64_t tx_instant = 0;
  // The encoded tempids payload (decode_tempids).
  std::string tempids;
};

TransactAnswer answer_of(tolvek_protocol::pb::TransactResponse response) {
  return TransactAnswer{response.basis_before(), response.basis_t(), response.tx_instant(),
                        std::move(*response.mutable_tempids())};
}

// The forms as one encoded vector, sent unchanged by every attempt.
std::string encode_forms(std::vector<tolvek_edn::Edn> forms) {
  std::vector<std::uint8_t> bytes = tolvek_protocol::encode_edn(tolvek_edn::Edn::Vector(std::move(forms)));
  return std::string(bytes.begin(), bytes.end());
}

tolvek_core::Result<std::map<std::string, tolvek_core::EntityId>, PeerError> tempids_of(
    const TransactAnswer& answer) {
  return decode_tempids(tolvek_protocol::ByteView(
      reinterpret_cast<const std::uint8_t*>(answer.tempids.data()), answer.tempids.size()));
}

}  // namespace

asio::awaitable<tolvek_core::Result<tolvek_db::Db, PeerError>> Connection::async_sync() const {
  tolvek_protocol::TransactorClient client = inner_->client();
  auto response = co_await client.async_sync(sync_request(*inner_));
  if (!response.ok()) co_return Err{PeerError::status(std::move(response).error())};
  co_return co_await async_sync_to(response->basis_t());
}

asio::awaitable<tolvek_core::Result<std::vector<tolvek_edn::Edn>, PeerError>>
Connection::async_seal_protected(std::vector<tolvek_edn::Edn> forms) const {
  tolvek_db::Db db = inner_->db();
  if (db.schema().protections().empty()) co_return forms;
  auto hydrator = co_await async_hydrator();
  if (!hydrator.ok()) co_return Err{std::move(hydrator).error()};
  // Sealing resolves lookup refs in the value's indexes, which a fresh
  // value may still be building on another worker.
  co_await db.async_build_indexes();
  co_return seal::seal_forms(db, (*hydrator)->keys(), std::move(forms));
}

asio::awaitable<tolvek_core::Result<TxOutcome, PeerError>> Connection::async_transact_at(
    std::vector<tolvek_edn::Edn> forms, std::optional<std::uint64_t> at_t) const {
  std::shared_ptr<Inner> inner = inner_;
  auto sealed = co_await async_seal_protected(std::move(forms));
  if (!sealed.ok()) co_return Err{std::move(sealed).error()};
  const std::string encoded = encode_forms(std::move(sealed).value());

  tolvek_runtime::Clock& clock = inner->env.clock();
  const tolvek_runtime::TimePoint deadline = clock.now() + inner->config.transact_timeout;
  TransactAnswer answer;
  for (;;) {
    // A fresh copy of the client each time: a retry reaches whichever
    // endpoint the run loop has reconnected to.
    tolvek_protocol::TransactorClient client = inner->client();
    auto attempt = co_await client.async_transact(transact_request(*inner, encoded, at_t));
    if (attempt.ok()) {
      answer = answer_of(std::move(attempt).value());
      break;
    }
    PeerError error = PeerError::status(std::move(attempt).error());
    // A cancelled caller ends the loop: its CANCELLED status is no retry case.
    if (!retry_is_safe(error) || clock.now() >= deadline) co_return Err{std::move(error)};
    // The pause ends at the deadline at the latest; the attempt made then
    // is the last.
    const tolvek_runtime::TimePoint wake = std::min(clock.now() + inner->config.initial_backoff, deadline);
    co_await tolvek_runtime::async_sleep_until(wake, clock);
  }

  auto tempids = tempids_of(answer);
  if (!tempids.ok()) co_return Err{std::move(tempids).error()};
  auto db = co_await async_sync_to(answer.basis_t);
  if (!db.ok()) co_return Err{std::move(db).error()};
  co_return TxOutcome{answer.basis_before, answer.basis_t, answer.tx_instant, std::move(tempids).value(),
                      std::move(db).value()};
}

}  // namespace tolvek_peer
