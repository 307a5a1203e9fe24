// FfiError: the one error the handle layer hands to the Python module, and
// ErrorKind, which picks the exception class the module raises for it.
//
// An FfiError is a message, an optional gRPC status code and one of ten
// kinds. The kinds are numbered in the order of the exception classes of
// `tolvek.errors`; python_class_name gives the class each one names. The
// module raises it (it owns everything that touches the interpreter); this
// layer only decides the kind, the text and the code.
//
// Mapping rules:
//   - from_client / peer_error: every ClientError and PeerError kind, by the
//     inner error's own kind (see error.cc for the table). A gRPC status
//     takes its kind from kind_for_status_code and its text from
//     tolvek_protocol::status_text, and keeps its code. PeerError::Protocol
//     gives its own text, without the "protocol error: " prefix.
//   - storage_error: a StoreError's or an I/O error's text, kind Storage.
//   - closed(): "peer is closed", kind Closed, the answer of every closed
//     handle.
//
// A plain value type; any thread. The conversions never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "client/client_error.h"
#include "core/result.h"
#include "peer/peer_error.h"
#include "runtime/io_error.h"
#include "store/store_error.h"

namespace tolvek_ffi {

// In the order of the exception classes; the values are the byte values.
enum class ErrorKind : std::uint8_t {
  ConnectionFailed = 0,
  Authentication = 1,
  PermissionDenied = 2,
  Protocol = 3,
  Query = 4,
  Transaction = 5,
  Decode = 6,
  Storage = 7,
  FuelExhausted = 8,
  Closed = 9,
};

inline constexpr int kErrorKindCount = 10;

// The class of `tolvek.errors` raised for `kind`: "ConnectionFailedError",
// "AuthenticationError", ..., "ClosedError".
std::string_view python_class_name(ErrorKind kind);

// The kind of a gRPC status by its code; every code outside 3-16 (0, 1, 2
// and unknown numbers) is Protocol.
ErrorKind kind_for_status_code(int code);

inline constexpr std::string_view kPeerClosedText = "peer is closed";

class FfiError {
 public:
  FfiError(std::string message, std::optional<int32_t> grpc_code, ErrorKind kind)
      : message_(std::move(message)), grpc_code_(grpc_code), kind_(kind) {}

  // A message with no gRPC code.
  static FfiError with_kind(std::string message, ErrorKind kind) {
    return FfiError(std::move(message), std::nullopt, kind);
  }
  // "peer is closed", kind Closed, no code.
  static FfiError closed() { return with_kind(std::string(kPeerClosedText), ErrorKind::Closed); }
  // The status text, the code and the kind of the code.
  static FfiError from_status(const grpc::Status& status);
  static FfiError from_client(tolvek_client::ClientError error);

  const std::string& message() const { return message_; }
  const std::optional<int32_t>& grpc_code() const { return grpc_code_; }
  ErrorKind kind() const { return kind_; }

  // Takes the message out (for the module's raising path).
  std::string take_message() && { return std::move(message_); }

  friend bool operator==(const FfiError&, const FfiError&) = default;

 private:
  std::string message_;
  std::optional<int32_t> grpc_code_;
  ErrorKind kind_;
};

// Exactly FfiError::from_client of ClientError::peer(error).
FfiError peer_error(tolvek_peer::PeerError error);

// The error's text, kind Storage, no code.
FfiError storage_error(const tolvek_store::StoreError& error);
FfiError storage_error(const tolvek_runtime::IoError& error);

// For test output: "Kind: message (grpc_code N)".
std::ostream& operator<<(std::ostream& os, const FfiError& e);

template <class T>
using FfiResult = tolvek_core::Result<T, FfiError>;

}  // namespace tolvek_ffi
