// parse_endpoint: an endpoint text as the channel layer understands it.
//
// "unix:" followed by a path names a Unix-domain socket; a leading "//" of
// the path is dropped, so "unix:///tmp/tx.sock" and "unix:/tmp/tx.sock" name
// the same socket. The path is taken verbatim: no percent-decoding, and
// "?" and "#" are part of it. Any other text must be a URI ("http://host:port",
// "https://host"); one that is not fails with "invalid URI". A URI that
// parses but cannot be connected (no scheme, a scheme other than http and
// https) is reported by the connect step, not here.
//
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tolvek_peer {

struct ParsedEndpoint {
  enum class Kind { UnixSocket, Uri };
  Kind kind = Kind::Uri;
  // The socket path (UnixSocket).
  std::string path;
  // URI parts; scheme is empty when the text had none.
  std::string scheme;
  std::string host;  // with brackets for an IPv6 literal
  std::optional<std::string> port;
};

// The parsed endpoint, or the parser's error text ("invalid URI").
tolvek_core::Result<ParsedEndpoint, std::string> parse_endpoint(std::string_view text);

// The endpoint text as messages and warnings show it: user information (a
// password, a user name) is never shown, so the part before the last '@' of
// the authority becomes "***". "http://user:pw@host:1/x" shows as
// "http://***@host:1/x"; a text without user information, and a "unix:"
// path, show unchanged. Any text is accepted, valid URI or not.
std::string redacted_endpoint(std::string_view text);

}  // namespace tolvek_peer
