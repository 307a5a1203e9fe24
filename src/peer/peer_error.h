// PeerError: the error of every tolvek_peer operation.
//
// It wraps the error of the layer that failed rather than re-describing it:
// a TransportError (opening a channel), a gRPC status (the transactor's
// calls), a CodecError (payloads), a SnapshotError (loading the published
// snapshot), a TxFormError (a transaction value with no typed form), a
// ProtectError (sealing); or it carries
// one of the connection layer's own protocol texts, the closed connection,
// or the protection class a transaction could not seal for.
//
// Display texts, by kind:
//   Transport  the transport error's text ("transport error")
//   Status     "code: '<description>'[, message: \"...\"]" (status_text)
//   Codec      the CodecError's text
//   Snapshot   the SnapshotError's text
//   Protocol   "protocol error: {}" with the text
//   Closed     "connection closed"
//   TxForm     the TxFormError's text
//   NoKey      "cannot seal for protection class {}: this peer holds no key for it"
//   Protect    the ProtectError's text
//
// A plain value type; any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include <grpcpp/support/status.h>

#include "core/entity_id.h"
#include "db/protect_error.h"
#include "forms/tx_form_error.h"
#include "peer/snapshot_error.h"
#include "peer/transport_error.h"
#include "protocol/codec_error.h"

namespace tolvek_peer {

class PeerError {
 public:
  enum class Kind : std::uint8_t {
    Transport,
    Status,
    Codec,
    Snapshot,
    Protocol,
    Closed,
    TxForm,
    NoKey,
    Protect
  };

  static PeerError transport(TransportError e) { return PeerError(Kind::Transport, std::move(e)); }
  static PeerError status(grpc::Status s) { return PeerError(Kind::Status, std::move(s)); }
  static PeerError codec(tolvek_protocol::CodecError e) { return PeerError(Kind::Codec, std::move(e)); }
  static PeerError snapshot(SnapshotError e) { return PeerError(Kind::Snapshot, std::move(e)); }
  static PeerError protocol(std::string text) { return PeerError(Kind::Protocol, std::move(text)); }
  static PeerError closed() { return PeerError(Kind::Closed, std::monostate{}); }
  static PeerError tx_form(tolvek_forms::TxFormError e) { return PeerError(Kind::TxForm, std::move(e)); }
  static PeerError no_key(tolvek_core::EntityId protection_class) {
    return PeerError(Kind::NoKey, protection_class);
  }
  static PeerError protect(tolvek_db::ProtectError e) { return PeerError(Kind::Protect, std::move(e)); }

  Kind kind() const { return kind_; }

  // The wrapped value of the matching kind; asking another kind aborts.
  const TransportError& transport_error() const { return std::get<TransportError>(payload_); }
  const grpc::Status& grpc_status() const { return std::get<grpc::Status>(payload_); }
  const tolvek_protocol::CodecError& codec_error() const {
    return std::get<tolvek_protocol::CodecError>(payload_);
  }
  const SnapshotError& snapshot_error() const { return std::get<SnapshotError>(payload_); }
  // The text inside "protocol error: {}".
  const std::string& protocol_text() const { return std::get<std::string>(payload_); }
  const tolvek_forms::TxFormError& tx_form_error() const {
    return std::get<tolvek_forms::TxFormError>(payload_);
  }
  tolvek_core::EntityId protection_class() const { return std::get<tolvek_core::EntityId>(payload_); }
  const tolvek_db::ProtectError& protect_error() const { return std::get<tolvek_db::ProtectError>(payload_); }

  std::string display() const;
  std::string to_string() const { return display(); }

 private:
  using Payload =
      std::variant<std::monostate, TransportError, grpc::Status, tolvek_protocol::CodecError, SnapshotError,
                   std::string, tolvek_forms::TxFormError, tolvek_core::EntityId, tolvek_db::ProtectError>;
  PeerError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

inline std::ostream& operator<<(std::ostream& os, const PeerError& e) { return os << e.display(); }

}  // namespace tolvek_peer
