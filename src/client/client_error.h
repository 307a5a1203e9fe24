// ClientError: the error of every client-peer operation.
//
// It keeps the inner error whole, so callers above (the handle layer) can
// tell failures apart by the inner error's own kind:
//   Peer       a PeerError: connecting a local peer, sync, transact, the
//              connection's hydrator
//   Query      a QueryError: local query, pull and datoms, protection outcomes
//   Status     a gRPC status: every call of the remote peer and backend
//   Transport  a TransportError: connecting to a peer server
//   Codec      a CodecError: a peer server's payload that does not decode
//   Decode     a text: entity designators and datoms components (local),
//              result chunks that cannot be joined (remote)
//   Protocol   a text: the remote peer's endpoint and tempid checks
//
// display() is the inner error's own text (the carried text for Decode and
// Protocol); nothing is re-described. A plain value type; any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include <grpcpp/support/status.h>

#include "core/result.h"
#include "peer/peer_error.h"
#include "peer/transport_error.h"
#include "protocol/codec_error.h"
#include "query/error.h"

namespace tolvek_client {

class ClientError {
 public:
  enum class Kind : std::uint8_t { Peer, Query, Status, Transport, Codec, Decode, Protocol };

  static ClientError peer(tolvek_peer::PeerError e) { return ClientError(Kind::Peer, std::move(e)); }
  static ClientError query(tolvek_query::QueryError e) { return ClientError(Kind::Query, std::move(e)); }
  static ClientError status(grpc::Status s) { return ClientError(Kind::Status, std::move(s)); }
  static ClientError transport(tolvek_peer::TransportError e) {
    return ClientError(Kind::Transport, std::move(e));
  }
  static ClientError codec(tolvek_protocol::CodecError e) { return ClientError(Kind::Codec, std::move(e)); }
  static ClientError decode(std::string text) { return ClientError(Kind::Decode, Text{std::move(text)}); }
  static ClientError protocol(std::string text) { return ClientError(Kind::Protocol, Text{std::move(text)}); }

  Kind kind() const { return kind_; }

  // The wrapped value of the matching kind; asking another kind aborts.
  const tolvek_peer::PeerError& peer_error() const { return std::get<tolvek_peer::PeerError>(payload_); }
  const tolvek_query::QueryError& query_error() const { return std::get<tolvek_query::QueryError>(payload_); }
  const grpc::Status& grpc_status() const { return std::get<grpc::Status>(payload_); }
  const tolvek_peer::TransportError& transport_error() const {
    return std::get<tolvek_peer::TransportError>(payload_);
  }
  const tolvek_protocol::CodecError& codec_error() const {
    return std::get<tolvek_protocol::CodecError>(payload_);
  }
  // The carried text of Decode and Protocol.
  const std::string& text() const { return std::get<Text>(payload_).text; }

  std::string display() const;
  std::string to_string() const { return display(); }

 private:
  struct Text {
    std::string text;
  };
  using Payload = std::variant<tolvek_peer::PeerError, tolvek_query::QueryError, grpc::Status,
                               tolvek_peer::TransportError, tolvek_protocol::CodecError, Text>;
  ClientError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

inline std::ostream& operator<<(std::ostream& os, const ClientError& e) { return os << e.display(); }

template <class T>
using ClientResult = tolvek_core::Result<T, ClientError>;

}  // namespace tolvek_client
