// TransportError: a gRPC channel could not be set up or connected.
//
// Its text is the short description callers show ("transport error"); the
// cause (refused, timed out, TLS handshake, unsupported scheme) is kept apart
// for diagnostics, as the error layers never show it. A plain value; any
// thread.
#pragma once

#include <ostream>
#include <string>

namespace tolvek_peer {

class TransportError {
 public:
  explicit TransportError(std::string cause) : cause_(std::move(cause)) {}

  // "transport error".
  std::string display() const { return "transport error"; }
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

inline std::ostream& operator<<(std::ostream& os, const TransportError& e) { return os << e.display(); }

}  // namespace tolvek_peer
