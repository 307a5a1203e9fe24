// ClientTlsOptions: the TLS choices of one client connection, as the Python
// entry points collect them: an optional CA certificate in PEM form and an
// optional server name to verify instead of the endpoint's host.
//
// into_config gives the channel's TLS settings: the CA (copied) as the only
// trust anchor when present, else the gRPC library's default roots; the
// server name when present. It never fails; a CA that is not usable PEM
// makes the later opening of the channel fail with a transport error.
//
// A plain value; any thread.
#pragma once

#include <optional>
#include <string>

#include "peer/connect_config.h"

namespace tolvek_ffi {

struct ClientTlsOptions {
  std::optional<std::string> ca;  // PEM bytes
  std::optional<std::string> domain;

  tolvek_peer::TlsSettings into_config() && {
    return tolvek_peer::TlsSettings{std::move(ca), std::move(domain)};
  }
};

}  // namespace tolvek_ffi
