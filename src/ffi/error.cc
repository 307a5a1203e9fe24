/*
 * Folds the errors of the client, peer, store and I/O layers into FfiError. from_client hands peer
 * errors to peer_error, and both send gRPC statuses through from_status, the one conversion here
 * that keeps a status code. The kind chosen on the way later selects the exception class name. The
 * lookup tables are constants, so the functions share no changing state.
 */
#include "ffi/error.h"

#include <array>

#include "protocol/status_text.h"

namespace tolvek_ffi {

namespace {

using tolvek_client::ClientError;
using tolvek_peer::PeerError;

// Kinds of the codes 3 to 16, looked up at code minus 3.
constexpr std::array<ErrorKind, 14> kStatusKinds = {
    ErrorKind::Query,             // 3 INVALID_ARGUMENT
    ErrorKind::ConnectionFailed,  // 4 DEADLINE_EXCEEDED
    ErrorKind::Protocol,          // 5 NOT_FOUND
    ErrorKind::Protocol,          // 6 ALREADY_EXISTS
    ErrorKind::PermissionDenied,  // 7 PERMISSION_DENIED
    ErrorKind::FuelExhausted,     // 8 RESOURCE_EXHAUSTED
    ErrorKind::Transaction,       // 9 FAILED_PRECONDITION
    ErrorKind::Transaction,       // 10 ABORTED
    ErrorKind::Protocol,          // 11 OUT_OF_RANGE
    ErrorKind::Protocol,          // 12 UNIMPLEMENTED
    ErrorKind::Protocol,          // 13 INTERNAL
    ErrorKind::ConnectionFailed,  // 14 UNAVAILABLE
    ErrorKind::Protocol,          // 15 DATA_LOSS
    ErrorKind::Authentication,    // 16 UNAUTHENTICATED
};

}  // namespace

std::string_view python_class_name(ErrorKind kind) {
  // Indexed by the enum's value, so the order must match ErrorKind: Query is 4 and gives
  // "QueryError". If kErrorKindCount grows without a name being added here, the new kind gets an
  // empty name and the code still compiles.
  static constexpr std::array<std::string_view, kErrorKindCount> kNames = {
      "ConnectionFailedError", "AuthenticationError", "PermissionDeniedError",
      "ProtocolError",         "QueryError",          "TransactionError",
      "DecodeError",           "StorageError",        "FuelExhaustedError",
      "ClosedError",
  };
  return kNames[static_cast<size_t>(kind)];
}

ErrorKind kind_for_status_code(int code) {
  // Must come before the lookup, as a code below 3 would wrap to a huge index. Code 14 reads entry
  // 11, ConnectionFailed; code 17 never reaches the table.
  if (code < 3 || code > 16) return ErrorKind::Protocol;
  return kStatusKinds[static_cast<size_t>(code - 3)];
}

// The code is kept even when the table has no entry for it: status 2 becomes kind Protocol with
// grpc_code 2.
FfiError FfiError::from_status(const grpc::Status& status) {
  const int code = static_cast<int>(status.error_code());
  return FfiError(tolvek_protocol::status_text(status), code, kind_for_status_code(code));
}

FfiError peer_error(PeerError error) {
  switch (error.kind()) {
    case PeerError::Kind::Transport:
      return FfiError::with_kind(error.transport_error().display(), ErrorKind::ConnectionFailed);
    case PeerError::Kind::Status:
      return FfiError::from_status(error.grpc_status());
    case PeerError::Kind::Codec:
      return FfiError::with_kind(error.display(), ErrorKind::Decode);
    case PeerError::Kind::Protocol:
      return FfiError::with_kind(error.protocol_text(), ErrorKind::Protocol);
    case PeerError::Kind::Closed:
      return FfiError::with_kind(error.display(), ErrorKind::Closed);
    case PeerError::Kind::TxForm:
    case PeerError::Kind::NoKey:
    case PeerError::Kind::Protect:
      return FfiError::with_kind(error.display(), ErrorKind::Transaction);
  }
  // Reached only by a kind value that none of the cases names.
  return FfiError::with_kind(error.display(), ErrorKind::Protocol);
}

FfiError FfiError::from_client(ClientError error) {
  switch (error.kind()) {
    case ClientError::Kind::Peer:
      return peer_error(error.peer_error());
    case ClientError::Kind::Query:
      // Running out of fuel gets a kind of its own, the same one status code 8 maps to, so both
      // raise one exception class. Only the status form carries a code.
      if (error.query_error().is_fuel_exhausted())
        return with_kind(error.query_error().display(), ErrorKind::FuelExhausted);
      return with_kind(error.query_error().display(), ErrorKind::Query);
    case ClientError::Kind::Status:
      return from_status(error.grpc_status());
    case ClientError::Kind::Transport:
      return with_kind(error.transport_error().display(), ErrorKind::ConnectionFailed);
    case ClientError::Kind::Codec:
      return with_kind(error.codec_error().display(), ErrorKind::Decode);
    case ClientError::Kind::Decode:
      return with_kind(error.text(), ErrorKind::Decode);
    case ClientError::Kind::Protocol:
      return with_kind(error.text(), ErrorKind::Protocol);
  }
  return with_kind(error.display(), ErrorKind::Protocol);
}

FfiError storage_error(const tolvek_store::StoreError& error) {
  return FfiError::with_kind(error.display(), ErrorKind::Storage);
}

FfiError storage_error(const tolvek_runtime::IoError& error) {
  return FfiError::with_kind(error.display(), ErrorKind::Storage);
}

// A ConnectionFailed error with text "m" and code 14 prints as "ConnectionFailedError: m
// (grpc_code 14)".
std::ostream& operator<<(std::ostream& os, const FfiError& e) {
  os << python_class_name(e.kind()) << ": " << e.message();
  if (e.grpc_code()) os << " (grpc_code " << *e.grpc_code() << ")";
  return os;
}

}  // namespace tolvek_ffi
