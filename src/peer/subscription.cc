#include "peer/subscription.h"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/bootstrap.h"
#include "db/indexes.h"
#include "peer/channel.h"

namespace tolvek_peer {

namespace pb = tolvek_protocol::pb;
using tolvek_core::Err;

namespace {

constexpr std::uint32_t kWireVersion = 3;

// The instant a report's own datoms give its transaction, if any: the last
// added :db/txInstant of the transaction entity, unless a retraction of that
// very instant follows it.
std::optional<std::int64_t> asserted_instant(const std::vector<tolvek_core::Datom>& datoms, std::uint64_t t) {
  const tolvek_core::EntityId tx = tolvek_core::EntityId::tx_entity(t);
  std::optional<std::int64_t> candidate;
  for (const auto& d : datoms) {
    if (d.e != tx || d.a.raw() != tolvek_db::builtin::TX_INSTANT) continue;
    if (d.v.kind() != tolvek_core::Value::Kind::Instant) continue;
    std::int64_t instant = d.v.as_instant();
    if (d.added) {
      candidate = instant;
    } else if (candidate == instant) {
      candidate.reset();
    }
  }
  return candidate;
}

}  // namespace

asio::awaitable<tolvek_core::Result<Subscribed, PeerError>> async_subscribe_with(std::string endpoint,
                                                                                 ConnectConfig config,
                                                                                 std::uint64_t basis_t) {
  auto channel = co_await async_open_channel(std::move(endpoint), config);
  if (!channel.ok()) co_return Err{std::move(channel).error()};
  auto client = make_client(std::move(channel).value(), config.token);
  pb::SubscribeRequest request;
  request.set_database(config.database);
  request.set_wire_version(kWireVersion);
  request.set_basis_t(basis_t);
  auto stream = co_await client.async_subscribe(std::move(request));
  if (!stream.ok()) co_return Err{PeerError::status(std::move(stream).error())};
  // Reports arrive back to back when the transactor is busy: they are read
  // while the run loop applies those before them.
  stream->read_ahead();
  auto first = co_await stream->async_next();
  if (!first.ok() && stream->refused()) co_return Err{PeerError::status(std::move(first).error())};
  Subscription subscription{std::move(stream).value(), std::nullopt, std::nullopt};
  if (first.ok()) {
    subscription.first = std::move(first).value();
  } else {
    subscription.first_failure = std::move(first).error();
  }
  co_return Subscribed{std::move(client), std::move(subscription)};
}

tolvek_core::Result<Handshake, PeerError> read_handshake(Subscription& subscription,
                                                         std::uint64_t local_basis) {
  if (subscription.first_failure) {
    return Err{PeerError::status(*std::exchange(subscription.first_failure, std::nullopt))};
  }
  std::optional<pb::SubscribeItem> first = std::exchange(subscription.first, std::nullopt);
  if (!first || first->item_case() == pb::SubscribeItem::ITEM_NOT_SET) {
    return Err{PeerError::protocol("subscription ended before handshake")};
  }
  pb::SubscribeItem& item = *first;
  if (item.item_case() != pb::SubscribeItem::kHandshake) {
    return Err{PeerError::protocol("subscription must begin with a handshake")};
  }
  pb::Handshake handshake = std::move(*item.mutable_handshake());
  if (handshake.basis_t() < local_basis) {
    return Err{PeerError::protocol("published snapshot basis " + std::to_string(local_basis) +
                                   " is newer than transactor basis " + std::to_string(handshake.basis_t()))};
  }
  auto schema = tolvek_protocol::decode_schema(tolvek_protocol::payload_bytes(handshake.schema()));
  if (!schema.ok()) return Err{PeerError::codec(std::move(schema).error())};
  return Handshake{std::move(handshake), std::move(schema).value()};
}

void install_handshake(Inner& inner, Handshake handshake) {
  inner.heartbeat_interval_ms.store(handshake.message.heartbeat_interval_ms(), std::memory_order_release);
  {
    std::lock_guard turn(inner.write_mu);
    std::unique_lock lock(inner.state_mu);
    if (inner.state) {
      inner.state->schema = std::move(handshake.schema.schema);
      inner.state->idents = std::move(handshake.schema.idents);
    } else {
      tolvek_core::KeywordInterner interner;
      tolvek_db::Db db =
          tolvek_db::Db(handshake.schema.schema).with_naming(handshake.schema.idents, interner);
      inner.state.emplace(PeerState{std::move(handshake.schema.schema), std::move(handshake.schema.idents),
                                    std::move(interner), std::move(db)});
    }
  }
  inner.index_basis.send(handshake.message.index_basis_t());
}

tolvek_core::Result<std::optional<PreparedReport>, PeerError> prepare_report(Inner& inner,
                                                                             pb::TxReport report) {
  const std::uint64_t t = report.t();
  std::unique_lock turn(inner.write_mu);
  // Within the turn nothing else changes the state, so it is read here
  // without the state lock; readers only read it too.
  if (!inner.state) return Err{PeerError::protocol("report before handshake")};
  PeerState& state = *inner.state;
  if (t <= state.db.basis_t()) return std::optional<PreparedReport>{};
  // A report that fits the receive limit can still need far more memory
  // than its size: its datoms may all refer to one interned text, which
  // decoding shares but every index key (and the schema's docs of
  // :db/doc) holds a copy of. Running out of memory anywhere in building
  // the next value refuses the report, and the current value stays as it
  // was.
  try {
    auto datoms =
        tolvek_protocol::decode_datoms(tolvek_protocol::payload_bytes(report.datoms()), state.interner);
    if (!datoms.ok()) return Err{PeerError::codec(std::move(datoms).error())};
    std::int64_t instant = asserted_instant(*datoms, t).value_or(report.tx_instant());
    // The value must be able to name every keyword the interner holds: new
    // ones of this report, and any a report that failed to decode left
    // behind. Its own idents are used, not the handshake's, so attributes
    // defined since the handshake keep their names.
    const tolvek_db::Db* base = &state.db;
    std::optional<tolvek_db::Db> renamed;
    if (state.interner.base_size() > state.db.interner().base_size()) {
      renamed.emplace(tolvek_db::Db(state.db).with_naming(state.db.idents(), state.interner));
      base = &*renamed;
    }
    tolvek_db::Db next = base->with_transaction_at(t, instant, std::move(datoms).value());
    // Its indexes are built here when the transaction did not extend built
    // ones (none yet, or a schema change): left to the first reader, a
    // value whose indexes do not fit would be published and fail every
    // read of the connection's database from then on.
    next.indexes();
    return std::optional<PreparedReport>{PreparedReport{std::move(turn), t, std::move(next)}};
  } catch (const std::bad_alloc&) {
    return Err{PeerError::protocol("transaction report does not fit in memory")};
  }
}

void publish_report(Inner& inner, PreparedReport prepared) {
  {
    std::unique_lock lock(inner.state_mu);
    // The replaced value (perhaps the last reference to its derived
    // indexes) is released after the lock.
    std::swap(inner.state->db, prepared.db);
  }
  // Still within the turn, so the basis watch moves in the order the
  // values were installed.
  inner.basis.send(prepared.t);
}

tolvek_core::Result<void, PeerError> apply_item(Inner& inner, pb::SubscribeItem item) {
  switch (item.item_case()) {
    case pb::SubscribeItem::kTxReport: {
      auto prepared = prepare_report(inner, std::move(*item.mutable_tx_report()));
      if (!prepared.ok()) return Err{std::move(prepared).error()};
      if (*prepared) publish_report(inner, std::move(**prepared));
      return {};
    }
    case pb::SubscribeItem::kIndexBasis:
      inner.index_basis.send(item.index_basis().index_basis_t());
      return {};
    default:
      return {};
  }
}

}  // namespace tolvek_peer
