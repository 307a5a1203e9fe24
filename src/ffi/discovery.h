// Storage discovery: asking the transactors which storage holds a database
// (the catalog's GetStorageInfo on each endpoint in turn) and opening it for
// reading. This build opens "filesystem" and "postgres" storage; it knows
// "memory", "turso" and "s3" by name and refuses them with a clear text.
//
// async_fetch_storage_connection tries the endpoints in list order: a
// channel that cannot be opened or a call that ends with a status becomes
// the last error and the next endpoint is tried; the first endpoint that
// answers ends the search (an answer without storage fails at once,
// "transactor returned no direct-storage backend"). With every endpoint
// failed the last one's error is returned; with none, "no transactor
// endpoint accepted storage discovery" (ConnectionFailed). Each endpoint's
// channel is released before the next is tried.
//
// async_open_discovered_storage maps the connection to a store
// description and opens only storage that already exists
// (DiscoveredStoreSpec::async_open_existing); store errors keep their text,
// kind Storage. The caller owns the opened store and puts it at the bottom
// of its peer storage chain.
//
// Awaited on a worker of the asynchronous runtime: each connect and catalog
// call waits without holding a thread (the connect timeout on `env`'s
// clock); opening a store checks its directories on the runtime's blocking
// pool or connects to PostgreSQL without holding a thread. Cancelling the
// awaiting task drops a connect at once (its channel and socket go with
// it), ends a catalog call with its CANCELLED status, and abandons a store
// being opened (closed when its open returns). Discovery keeps no state
// between calls; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "ffi/error.h"
#include "ffi/tls_options.h"
#include "protocol/pb.h"
#include "runtime/env.h"
#include "store/discovered_store.h"

namespace tolvek_ffi {

struct StorageDiscovery {
  std::vector<std::string> endpoints;  // tried in list order
  std::string database;
  std::optional<std::string> token;
  std::optional<ClientTlsOptions> tls;
};

inline constexpr std::string_view kNoEndpointAcceptedText =
    "no transactor endpoint accepted storage discovery";
inline constexpr std::string_view kNoBackendText = "transactor returned no direct-storage backend";

// What a storage connection says to open: a store specification, the text
// of why this build cannot open it, or nothing when no backend member is
// set. A filesystem root is `data_dir` joined with "store".
using StoreSpecOutcome =
    std::variant<std::monostate, tolvek_store::discovery::DiscoveredStoreSpec, std::string>;
StoreSpecOutcome store_spec_from_connection(const tolvek_protocol::pb::StorageConnection& connection);

// The storage connection of the first endpoint that answers. Its backend
// member may still be absent.
asio::awaitable<FfiResult<tolvek_protocol::pb::StorageConnection>> async_fetch_storage_connection(
    StorageDiscovery discovery, tolvek_runtime::Env env = {});
// Opens the store the connection names (see above).
asio::awaitable<FfiResult<tolvek_store::discovery::DiscoveredStore>> async_open_discovered_storage(
    tolvek_protocol::pb::StorageConnection connection, tolvek_runtime::Env env = {});
// async_fetch_storage_connection, then async_open_discovered_storage.
asio::awaitable<FfiResult<tolvek_store::discovery::DiscoveredStore>> async_discover_storage(
    StorageDiscovery discovery, tolvek_runtime::Env env = {});

// "memory", "filesystem", "postgres", "turso" or "s3"; with no backend
// member, "transactor returned no direct-storage backend" (Storage).
FfiResult<std::string> storage_backend_name(const tolvek_protocol::pb::StorageConnection& connection);

// async_fetch_storage_connection, then storage_backend_name.
asio::awaitable<FfiResult<std::string>> async_discover_storage_backend(StorageDiscovery discovery,
                                                                       tolvek_runtime::Env env = {});

// The backends this build opens: "filesystem", "postgres".
std::vector<std::string> compiled_storage_backends();

}  // namespace tolvek_ffi
