/*
 * Turns an error into its display text, taken from the wrapped error, the status formatter or a
 * fixed phrase.
 */
#include "peer/peer_error.h"

#include "protocol/status_text.h"

namespace tolvek_peer {

std::string PeerError::display() const {
  switch (kind_) {
    case Kind::Transport:
      return transport_error().display();
    case Kind::Status:
      return tolvek_protocol::status_text(grpc_status());
    case Kind::Codec:
      return codec_error().display();
    case Kind::Snapshot:
      return snapshot_error().display();
    case Kind::Protocol:
      return "protocol error: " + protocol_text();
    case Kind::Closed:
      return "connection closed";
    case Kind::TxForm:
      return tx_form_error().display();
    case Kind::NoKey:
      return "cannot seal for protection class " + std::to_string(protection_class().raw()) +
             ": this peer holds no key for it";
    case Kind::Protect:
      return protect_error().display();
  }
  // Each enumerator returns above, so this serves only a `kind_` outside them. With no default
  // label, a compiler can warn when a new kind lacks a case.
  return {};
}

}  // namespace tolvek_peer
