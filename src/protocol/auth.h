// TokenInterceptor: adds the bearer token to every call of the protocol
// clients.
//
// Each client runs `call` on the metadata of an outgoing call before anything
// is sent. With a token it sets exactly one "authorization" entry, "Bearer "
// followed by the token, replacing any entries already there; without one it
// leaves the metadata alone. A token that cannot travel as a header value
// refuses every call with INTERNAL "token is not valid metadata".
//
// The gRPC library in use accepts only the printable ASCII bytes 0x20-0x7E in
// a text metadata value and aborts the process on anything else (a tab or a
// byte 0x80-0xFF included), so those bytes are refused here too, before any
// call can reach the library.
//
// Ownership: holds its own copy of the token. Immutable after construction;
// `call` may run on any thread for any number of concurrent calls.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "core/result.h"

namespace tolvek_protocol {

// Metadata of an outgoing call, key to values.
using Metadata = std::multimap<std::string, std::string>;

class TokenInterceptor {
 public:
  TokenInterceptor() = default;
  explicit TokenInterceptor(std::optional<std::string> token) : token_(std::move(token)) {}

  const std::optional<std::string>& token() const { return token_; }

  // Adds the authorization entry to `metadata`, or refuses the call with
  // INTERNAL "token is not valid metadata" and leaves `metadata` unchanged.
  tolvek_core::Result<void, grpc::Status> call(Metadata& metadata) const;

 private:
  std::optional<std::string> token_;
};

// True when every byte of `value` may travel in a text metadata value.
bool is_valid_metadata_value(std::string_view value);

}  // namespace tolvek_protocol
