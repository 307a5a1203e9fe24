/*
 * Gives an error's text by its kind; each accessor reads the payload alternative that kind
 * promises.
 */
#include "client/client_error.h"

#include "protocol/status_text.h"

namespace tolvek_client {

std::string ClientError::display() const {
  switch (kind_) {
    case Kind::Peer:
      return peer_error().display();
    case Kind::Query:
      return query_error().display();
    case Kind::Status:
      return tolvek_protocol::status_text(grpc_status());
    case Kind::Transport:
      return transport_error().display();
    case Kind::Codec:
      return codec_error().display();
    case Kind::Decode:
    case Kind::Protocol:
      return text();
  }
  // Reached only if kind_ holds none of the enumerators, since each of them returns above.
  return {};
}

}  // namespace tolvek_client
