// Subscribing to a transactor's stream of transaction reports, and applying
// the stream's items to a connection's state.
//
// Connect (connection.h) and the run loop (run_loop.h) share these steps:
//   async_subscribe_with
//                     open a channel, make the client, call Subscribe
//   read_handshake    the first item: a handshake, not behind the local
//                     basis, with a decodable schema
//   install_handshake put the handshake's interval, schema, idents and index
//                     basis into the connection's state
//   apply_item        one later item (a report becomes a new database value)
//
// A Subscription owns its call (an awaitable stream: waiting for an item
// holds no thread). Cancelling the task awaiting the stream cancels the call
// in flight, as does the stream's canceller from any thread (a heartbeat
// deadline). Dropping it cancels an unfinished call without waiting.
//
// Thread-safety: a Subscription is used by one coroutine at a time; apply_item
// and install_handshake take the connection's locks themselves and may run
// while readers copy the database value. A report is applied in two steps,
// prepare_report (decode and build the next value, readers unhindered) and
// publish_report (install it under the write side of the state lock);
// apply_item runs both.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"
#include "peer/connection_state.h"
#include "peer/peer_error.h"
#include "protocol/async_server_stream.h"
#include "protocol/clients.h"
#include "protocol/codec.h"
#include "protocol/pb.h"

namespace tolvek_peer {

struct Subscription {
  tolvek_protocol::AsyncServerStream<tolvek_protocol::pb::SubscribeItem> stream;
  // The stream's first item (none: the stream ended), or the status that
  // failed the stream in its place, read by async_subscribe_with; read_handshake
  // consumes it.
  std::optional<tolvek_protocol::pb::SubscribeItem> first;
  std::optional<grpc::Status> first_failure;
};

struct Subscribed {
  tolvek_protocol::TransactorClient client;
  Subscription subscription;
};

// Channel, client and Subscribe call on `endpoint`, from `basis_t`, up to
// the stream's first item. Cancelling the awaiting task cancels the call.
// The channel's connect timeout runs on the real clock
// (only the run loop's pauses and deadlines follow the Env's). Fails with
// the channel's error, or PeerError::Status when the call is refused: the
// server answers with its status alone, before response headers. A stream
// the server began and then failed, or whose first item is over the size
// limit or does not parse, is a subscription all the same; read_handshake
// reports its status.
asio::awaitable<tolvek_core::Result<Subscribed, PeerError>> async_subscribe_with(std::string endpoint,
                                                                                 ConnectConfig config,
                                                                                 std::uint64_t basis_t);

struct Handshake {
  tolvek_protocol::pb::Handshake message;
  tolvek_protocol::DecodedSchema schema;
};

// The first item, checked: a status fails with PeerError::Status; the end or
// an empty item with "subscription ended before handshake"; another kind with
// "subscription must begin with a handshake"; a basis below `local_basis`
// with "published snapshot basis {} is newer than transactor basis {}"; an
// undecodable schema with PeerError::Codec.
tolvek_core::Result<Handshake, PeerError> read_handshake(Subscription& subscription,
                                                         std::uint64_t local_basis);

// Stores the heartbeat interval, creates the state (no state yet: an empty
// database over the schema) or replaces its schema and idents (keeping the
// database value and interner), and sets the index basis. The basis watch is
// not touched.
void install_handshake(Inner& inner, Handshake handshake);

// Applies one item: a report newer than the database value becomes the next
// value and advances the basis watch; an index-basis item sets the index
// basis; handshakes, heartbeats and empty items change nothing. Fails with
// "report before handshake" (no state yet), PeerError::Codec (datoms that
// do not decode) or "transaction report does not fit in memory" (memory ran
// out while the next value was built); the value and basis are then
// unchanged.
tolvek_core::Result<void, PeerError> apply_item(Inner& inner, tolvek_protocol::pb::SubscribeItem item);

// A report's next database value, not yet installed. It keeps the writer's
// turn (Inner::write_mu) from prepare_report to publish_report, so the value
// it was built from is still the current one when it is installed; dropping
// it unpublished leaves the value and basis as they were.
struct PreparedReport {
  std::unique_lock<std::mutex> turn;
  std::uint64_t t = 0;
  tolvek_db::Db db;
};

// Decodes `report` and builds the value it leads to, its indexes included,
// holding the state lock at no point: readers keep copying the current
// value meanwhile. None when the report is at or below the current value's
// basis (it is ignored). Fails as apply_item does; keywords interned before
// a decoding error stay in the state's interner.
tolvek_core::Result<std::optional<PreparedReport>, PeerError> prepare_report(
    Inner& inner, tolvek_protocol::pb::TxReport report);

// Installs the prepared value (the write side of the state lock is held only
// for the exchange), advances the basis watch and ends the writer's turn.
void publish_report(Inner& inner, PreparedReport prepared);

}  // namespace tolvek_peer
