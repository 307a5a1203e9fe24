// The bodies of the connecting operations: a remote peer over a peer server,
// a local peer over a transactor (optionally reading storage directly,
// optionally through the segment cache), and storage-backend discovery.
// Each runs on a runtime worker, detached from the interpreter, and answers
// a Finish that builds the Python result.
//
// TLS: options given for an endpoint whose scheme is http:// fail the
// connect before anything is sent, so a bearer token meant for a TLS
// channel never travels in clear. TLS without a CA trusts the system roots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ffi/tls_options.h"
#include "python/awaitable.h"
#include "runtime/cancel.h"

namespace tolvek_python {

struct SegmentCacheSettings {
  std::string directory;
  uint64_t capacity_bytes = 0;
  uint64_t memory_bytes = 0;
};

struct LocalConnectArgs {
  std::vector<std::string> endpoints;
  std::string database;
  std::optional<std::string> token;
  std::optional<tolvek_ffi::ClientTlsOptions> tls;
  bool direct_storage = false;
  std::optional<SegmentCacheSettings> segment_cache;  // only with direct_storage
};

struct RemoteConnectArgs {
  std::string endpoint;
  std::string database;
  std::optional<std::string> token;
  std::optional<tolvek_ffi::ClientTlsOptions> tls;
};

Finish connect_remote_body(const RemoteConnectArgs& args, const tolvek_runtime::CancelToken& cancel);
Finish connect_local_body(const LocalConnectArgs& args, const tolvek_runtime::CancelToken& cancel);
Finish discover_backend_body(const LocalConnectArgs& args, const tolvek_runtime::CancelToken& cancel);

// True when `text` holds only Unicode white space (UTF-8).
bool is_blank(const std::string& text);

}  // namespace tolvek_python
