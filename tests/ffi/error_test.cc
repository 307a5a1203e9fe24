// The error kinds: the exception class of each kind, the status-code table
// with its texts, and every client, connection and storage error mapped to
// its kind, text and code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/error.h"

namespace tolvek_ffi_test {
namespace {

using tolvek_client::ClientError;
using tolvek_core::EntityId;
using tolvek_ffi::ErrorKind;
using tolvek_ffi::FfiError;
using tolvek_peer::PeerError;
using tolvek_store::StoreError;

// The kind's number is the index into the list, so the list needs one name for each kind counted
// by kErrorKindCount. A new kind must be added here in the same position as in the enum.
TEST(ErrorKind, NamesTheExceptionClassesInTheirOrder) {
  const std::vector<std::string> expected = {
      "ConnectionFailedError", "AuthenticationError", "PermissionDeniedError",
      "ProtocolError",         "QueryError",          "TransactionError",
      "DecodeError",           "StorageError",        "FuelExhaustedError",
      "ClosedError",
  };
  for (int i = 0; i < tolvek_ffi::kErrorKindCount; ++i)
    EXPECT_EQ(tolvek_ffi::python_class_name(static_cast<ErrorKind>(i)), expected[static_cast<size_t>(i)])
        << i;
  // Pins two numbers directly, since the loop alone ties names to numbers but not enumerators:
  // index 7 is "StorageError" and index 9 is "ClosedError".
  EXPECT_EQ(static_cast<int>(ErrorKind::Storage), 7);
  EXPECT_EQ(static_cast<int>(ErrorKind::Closed), 9);
}

// Every status code 0-16 arriving as an error, with and without a message.
TEST(StatusMapping, EveryCodeGivesItsKindTextAndCode) {
  struct Case {
    int code;
    ErrorKind kind;
    const char* description;
  };
  // Codes without a kind of their own fall to Protocol. Two pairs share a kind: 4 and 14 mean a
  // failed connection, 9 and 10 a failed transaction. The descriptions are part of the message
  // callers see, so a change of wording shows up here.
  const std::vector<Case> cases = {
      {0, ErrorKind::Protocol, "The operation completed successfully"},
      {1, ErrorKind::Protocol, "The operation was cancelled"},
      {2, ErrorKind::Protocol, "Unknown error"},
      {3, ErrorKind::Query, "Client specified an invalid argument"},
      {4, ErrorKind::ConnectionFailed, "Deadline expired before operation could complete"},
      {5, ErrorKind::Protocol, "Some requested entity was not found"},
      {6, ErrorKind::Protocol, "Some entity that we attempted to create already exists"},
      {7, ErrorKind::PermissionDenied,
       "The caller does not have permission to execute the specified operation"},
      {8, ErrorKind::FuelExhausted, "Some resource has been exhausted"},
      {9, ErrorKind::Transaction, "The system is not in a state required for the operation's execution"},
      {10, ErrorKind::Transaction, "The operation was aborted"},
      {11, ErrorKind::Protocol, "Operation was attempted past the valid range"},
      {12, ErrorKind::Protocol, "Operation is not implemented or not supported"},
      {13, ErrorKind::Protocol, "Internal error"},
      {14, ErrorKind::ConnectionFailed, "The service is currently unavailable"},
      {15, ErrorKind::Protocol, "Unrecoverable data loss or corruption"},
      {16, ErrorKind::Authentication, "The request does not have valid authentication credentials"},
  };
  for (const Case& c : cases) {
    const auto code = static_cast<grpc::StatusCode>(c.code);
    // The text without a server message. Code 10 gives: code: 'The operation was aborted'. A
    // message is added after a comma, in double quotes, and an empty one adds nothing at all.
    const std::string bare = std::string("code: '") + c.description + "'";
    // A status built directly (the OK code included: it can still arrive as
    // an error) and one wrapped by the client and by the connection.
    const FfiError direct = FfiError::from_status(grpc::Status(code, ""));
    EXPECT_EQ(direct, FfiError(bare, c.code, c.kind)) << c.code;
    // Wrapping the status in a client error must lose neither the code nor the kind: both equal
    // those of the status converted directly.
    const FfiError client = FfiError::from_client(ClientError::status(grpc::Status(code, "no access")));
    EXPECT_EQ(client, FfiError(bare + ", message: \"no access\"", c.code, c.kind)) << c.code;
    // The message holds two quotes and ends in a backslash, and each of the three gets a backslash
    // before it. Without this a reader could not tell where the quoted message ends.
    const FfiError peer = tolvek_ffi::peer_error(PeerError::status(grpc::Status(code, "say \"hi\"\\")));
    EXPECT_EQ(peer, FfiError(bare + ", message: \"say \\\"hi\\\"\\\\\"", c.code, c.kind)) << c.code;
  }
  // The numbers just outside gRPC's range of 0 to 16. Any int may be passed, and an unknown one
  // becomes Protocol instead of failing.
  EXPECT_EQ(tolvek_ffi::kind_for_status_code(17), ErrorKind::Protocol);
  EXPECT_EQ(tolvek_ffi::kind_for_status_code(-1), ErrorKind::Protocol);
}

// Spells out one complete message as a literal. The table test builds its expected text from
// parts, so this one shows the result as a user reads it.
TEST(StatusMapping, PermissionDeniedExampleReadsInFull) {
  const FfiError e =
      FfiError::from_client(ClientError::status(grpc::Status(grpc::PERMISSION_DENIED, "no access")));
  EXPECT_EQ(e.message(),
            "code: 'The caller does not have permission to execute the specified operation', "
            "message: \"no access\"");
  EXPECT_EQ(e.grpc_code(), 7);
  EXPECT_EQ(e.kind(), ErrorKind::PermissionDenied);
}

// The name only labels a failed check. The expected error is compared as a whole: text, code and
// kind.
struct MappingCase {
  const char* name;
  ClientError error;
  FfiError expected;
};

// An expected error without a gRPC code, for all failures that do not come from a status.
FfiError plain(std::string message, ErrorKind kind) { return FfiError::with_kind(std::move(message), kind); }

// Every ClientError kind, and every PeerError kind inside ClientError::Peer.
TEST(ClientMapping, EveryKindGivesItsKindAndText) {
  // These three errors supply their own expected text through display(), so the table checks that
  // the text is passed on unchanged and does not depend on its wording.
  const auto tx_form = tolvek_forms::TxFormError::BadForm("forms must be a vector");
  const auto protect = tolvek_db::ProtectError::class_not_installed(EntityId(72));
  const auto parse = tolvek_query::QueryError::Parse("bad :find");
  // A transport error loses its details: "refused" and "tls handshake failed" both read "transport
  // error". Other texts are kept. Only errors built from a status carry a code, here 14 and 8.
  // Running out of query fuel has a kind of its own, while the parse error is a plain Query error.
  const std::vector<MappingCase> cases = {
      {"peer transport", ClientError::peer(PeerError::transport(tolvek_peer::TransportError("refused"))),
       plain("transport error", ErrorKind::ConnectionFailed)},
      {"peer status",
       ClientError::peer(PeerError::status(grpc::Status(grpc::UNAVAILABLE, "connection refused"))),
       FfiError("code: 'The service is currently unavailable', message: \"connection refused\"", 14,
                ErrorKind::ConnectionFailed)},
      {"peer codec", ClientError::peer(PeerError::codec(tolvek_protocol::CodecError::truncated())),
       plain("truncated wire payload", ErrorKind::Decode)},
      {"peer protocol", ClientError::peer(PeerError::protocol("bad endpoint: invalid URI")),
       plain("bad endpoint: invalid URI", ErrorKind::Protocol)},
      {"peer closed", ClientError::peer(PeerError::closed()), plain("connection closed", ErrorKind::Closed)},
      {"peer tx form", ClientError::peer(PeerError::tx_form(tx_form)),
       plain(tx_form.display(), ErrorKind::Transaction)},
      {"peer no key", ClientError::peer(PeerError::no_key(EntityId(72))),
       plain("cannot seal for protection class 72: this peer holds no key for it", ErrorKind::Transaction)},
      {"peer protect", ClientError::peer(PeerError::protect(protect)),
       plain(protect.display(), ErrorKind::Transaction)},
      {"query fuel", ClientError::query(tolvek_query::QueryError::FuelExhausted()),
       plain("query fuel exhausted", ErrorKind::FuelExhausted)},
      {"query other", ClientError::query(parse), plain(parse.display(), ErrorKind::Query)},
      {"status", ClientError::status(grpc::Status(grpc::RESOURCE_EXHAUSTED, "")),
       FfiError("code: 'Some resource has been exhausted'", 8, ErrorKind::FuelExhausted)},
      {"transport", ClientError::transport(tolvek_peer::TransportError("tls handshake failed")),
       plain("transport error", ErrorKind::ConnectionFailed)},
      {"codec", ClientError::codec(tolvek_protocol::CodecError::trailing_bytes()),
       plain("trailing bytes after wire payload", ErrorKind::Decode)},
      {"decode", ClientError::decode("entity designator must be an id"),
       plain("entity designator must be an id", ErrorKind::Decode)},
      {"protocol", ClientError::protocol("bad endpoint: nope"),
       plain("bad endpoint: nope", ErrorKind::Protocol)},
  };
  for (const MappingCase& c : cases) {
    EXPECT_EQ(FfiError::from_client(c.error), c.expected) << c.name;
    // Errors from the peer can also arrive without the client's wrapping. Converting the inner
    // error alone must give the same result, so both paths stay in step.
    if (c.error.kind() == ClientError::Kind::Peer) {
      EXPECT_EQ(tolvek_ffi::peer_error(c.error.peer_error()), c.expected) << c.name;
    }
  }
}

// Every StoreError alternative keeps its own text, kind Storage, no code.
TEST(StorageMapping, EveryStoreErrorKeepsItsText) {
  // The values inside are arbitrary samples. A new StoreError alternative has to be added by hand,
  // as nothing here notices one that is left out.
  const std::vector<StoreError> errors = {
      StoreError::Io{tolvek_runtime::IoError::other("disk gone")},
      StoreError::MissingKeyEpoch{3},
      StoreError::InvalidKeyManifest{"bad line"},
      StoreError::KeyManifestTooNew{9, 1},
      StoreError::UnsupportedAlgorithm{"rot13"},
      StoreError::InvalidRootName{"a/b"},
      StoreError::BlockingTask{"panicked"},
      StoreError::LocalStorageUnreachable{"/srv/data/store"},
      StoreError::Postgres{"server closed"},
      StoreError::Pool{"timed out"},
      StoreError::PoolConfig{"bad option"},
      StoreError::TlsRoots{"none"},
  };
  for (const StoreError& e : errors) {
    // Unlike client errors, which spread over many kinds, a store error becomes Storage whatever
    // its alternative.
    EXPECT_EQ(tolvek_ffi::storage_error(e), plain(e.display(), ErrorKind::Storage)) << e.display();
  }
  // The loop compares against display() and so would follow any change of wording. This literal
  // pins one text, the same one discovery gives when the roots directory is missing.
  EXPECT_EQ(tolvek_ffi::storage_error(StoreError::LocalStorageUnreachable{"/srv/data/store"}).message(),
            "the transactor's local storage at /srv/data/store is not reachable from this process");
  // An I/O error can also be passed by itself, outside a StoreError. Its text is then used as it
  // stands, with nothing put in front.
  EXPECT_EQ(tolvek_ffi::storage_error(tolvek_runtime::IoError::other("cache directory is locked")),
            plain("cache directory is locked", ErrorKind::Storage));
}

// Pins the one error that every closed handle reports. The handle tests compare against both
// closed() and these parts spelled out.
TEST(FfiErrorValue, ClosedHasNoCode) {
  EXPECT_EQ(FfiError::closed(), FfiError("peer is closed", std::nullopt, ErrorKind::Closed));
}

}  // namespace
}  // namespace tolvek_ffi_test
