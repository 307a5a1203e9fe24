/*
 * Splits an endpoint text into a socket path or URI parts, and masks user information for display.
 * Parsing tries the `unix:` prefix first, then checks the characters, cuts off the scheme, and
 * hands the text up to the first `/`, `?` or `#` to the authority parser, which fills in host and
 * port. Masking works on the raw text and shares only the scheme check, so it also takes texts
 * that parsing refuses.
 */
#include "peer/endpoint.h"

#include <algorithm>
#include <cctype>

namespace tolvek_peer {

namespace {

constexpr std::string_view kInvalidUri = "invalid URI";

// The characters a URI may hold (RFC 3986: unreserved, reserved and '%').
bool is_uri_char(unsigned char c) {
  // unreserved, gen-delims, sub-delims, percent
  static constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=%";
  return std::isalnum(c) || (c != 0 && kMarks.find(static_cast<char>(c)) != std::string_view::npos);
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// host[:port] with an optional userinfo@ before it.
bool parse_authority(std::string_view authority, ParsedEndpoint& out) {
  // The last `@` ends the user information, so `a@b@h:1` leaves `h:1`; the dropped part is not
  // stored in the result.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // Brackets are matched before any colon is looked for, because an IPv6 literal holds colons
    // itself: `[::1]:80` gives host `[::1]` and port `80`.
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    // The first colon splits, so an unbracketed `::1` has an empty host and is refused below.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || (!host.starts_with('[') && host.find_first_of("[]") != std::string_view::npos)) {
    return false;
  }
  if (port) {
    // At most five digits means `value` cannot pass 99999, so the sum below never overflows before
    // the range check.
    if (port->size() > 5) return false;
    unsigned value = 0;
    for (char c : *port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    // `host:` is accepted and leaves the port unset, just like `host`.
    if (!port->empty()) out.port = std::string(*port);
  }
  out.host = std::string(host);
  return true;
}

}  // namespace

tolvek_core::Result<ParsedEndpoint, std::string> parse_endpoint(std::string_view text) {
  ParsedEndpoint out;
  if (text.starts_with("unix:")) {
    std::string_view path = text.substr(5);
    if (path.starts_with("//")) path.remove_prefix(2);
    out.kind = ParsedEndpoint::Kind::UnixSocket;
    out.path = std::string(path);
    return out;
  }
  if (text.empty()) return tolvek_core::Err{std::string(kInvalidUri)};
  for (unsigned char c : text) {
    if (!is_uri_char(c)) return tolvek_core::Err{std::string(kInvalidUri)};
  }
  std::string_view rest = text;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    if (!is_scheme(text.substr(0, sep))) return tolvek_core::Err{std::string(kInvalidUri)};
    out.scheme = std::string(text.substr(0, sep));
    rest = text.substr(sep + 3);
  } else if (text.starts_with('/')) {
    // A path alone: a URI, but one with nothing to connect to.
    return out;
  }
  // Without a delimiter the search gives npos and the whole rest is the authority.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!parse_authority(authority, out)) return tolvek_core::Err{std::string(kInvalidUri)};
  return out;
}

std::string redacted_endpoint(std::string_view text) {
  if (text.starts_with("unix:")) return std::string(text);
  // The authority starts after "scheme://", or at the start of a text
  // without a scheme ("user:pw@host:1"), and ends where the path, query or
  // fragment begins.
  std::size_t start = 0;
  if (auto sep = text.find("://"); sep != std::string_view::npos && is_scheme(text.substr(0, sep))) {
    start = sep + 3;
  }
  // npos is the largest size, so the minimum falls back to the end of the text. Stopping here
  // leaves `h:1/x@y` unchanged: its `@` belongs to the path.
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start));
  out += "***";
  // `at` counts from `start`, and the copy begins at the `@` itself.
  out += text.substr(start + at);
  return out;
}

}  // namespace tolvek_peer
