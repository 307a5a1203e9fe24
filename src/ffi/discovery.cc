/*
 * Asks transactor endpoints where a database is stored, then either opens that store or just names
 * its backend. Both routes start with async_fetch_storage_connection, which yields a connection
 * message. async_discover_storage passes that message on to be mapped to a specification and
 * opened, while async_discover_storage_backend only maps it to a name. Failures travel as FfiError
 * values: those met while reaching an endpoint go through peer_error, those about the storage
 * itself carry kind Storage. Nothing is shared between calls, since each coroutine owns its
 * arguments in its frame.
 */
#include "ffi/discovery.h"

#include <filesystem>

#include "peer/channel.h"
#include "peer/connect_config.h"
#include "protocol/clients.h"

namespace tolvek_ffi {

namespace pb = tolvek_protocol::pb;
using tolvek_core::Err;
using tolvek_store::discovery::DiscoveredStore;
using tolvek_store::discovery::DiscoveredStoreSpec;

namespace {

// The catalog connection of one endpoint.
tolvek_peer::ConnectConfig endpoint_config(const StorageDiscovery& discovery, const std::string& endpoint) {
  auto config = tolvek_peer::ConnectConfig::make(endpoint, "");
  config.token = discovery.token;
  // A copy of the options is converted, because `discovery` is read again for the next endpoint.
  if (discovery.tls) config.tls = ClientTlsOptions(*discovery.tls).into_config();
  return config;
}

FfiError none_accepted() {
  return FfiError::with_kind(std::string(kNoEndpointAcceptedText), ErrorKind::ConnectionFailed);
}

// The storage of the endpoint that answered.
FfiResult<pb::StorageConnection> storage_of(pb::GetStorageInfoResponse response) {
  // Checks only that a storage message is present. One that is present but names no backend passes
  // here and is refused later, by spec_to_open or storage_backend_name.
  if (!response.has_storage())
    return Err{FfiError::with_kind(std::string(kNoBackendText), ErrorKind::Storage)};
  return std::move(*response.mutable_storage());
}

// What the catalog's connection says to open, or why nothing can be.
FfiResult<DiscoveredStoreSpec> spec_to_open(const pb::StorageConnection& connection) {
  // The two outcomes that cannot be opened are turned into errors first, so the std::get at the
  // end finds a specification and cannot throw.
  StoreSpecOutcome outcome = store_spec_from_connection(connection);
  if (std::holds_alternative<std::monostate>(outcome))
    return Err{FfiError::with_kind(std::string(kNoBackendText), ErrorKind::Storage)};
  if (auto* text = std::get_if<std::string>(&outcome))
    return Err{FfiError::with_kind(std::move(*text), ErrorKind::Storage)};
  return std::get<DiscoveredStoreSpec>(std::move(outcome));
}

}  // namespace

asio::awaitable<FfiResult<pb::StorageConnection>> async_fetch_storage_connection(StorageDiscovery discovery,
                                                                                 tolvek_runtime::Env env) {
  // This first value survives only an empty endpoint list, as each failed attempt below overwrites
  // it.
  FfiError last = none_accepted();
  // With endpoints A, B and C, where A refuses the channel and B ends with a status, C's answer is
  // returned and both errors are forgotten. Without C, the caller sees B's error and A's is lost.
  for (const std::string& endpoint : discovery.endpoints) {
    auto config = endpoint_config(discovery, endpoint);
    // Only the TLS part of `config` is moved out here; its token is still needed for the
    // interceptor below.
    auto channel = co_await tolvek_peer::async_open_channel(endpoint, std::move(config.tls), env.clock());
    if (!channel.ok()) {
      last = peer_error(std::move(channel).error());
      continue;
    }
    const tolvek_protocol::CatalogClient catalog(std::move(channel).value(),
                                                 tolvek_protocol::TokenInterceptor(std::move(config.token)));
    pb::GetStorageInfoRequest request;
    request.set_database(discovery.database);
    auto response = co_await catalog.async_get_storage_info(std::move(request));
    if (!response.ok()) {
      last = peer_error(tolvek_peer::PeerError::status(std::move(response).error()));
      continue;
    }
    co_return storage_of(std::move(response).value());
  }
  co_return Err{std::move(last)};
}

// Data directory "/data" gives the filesystem root "/data/store". A string outcome is a refusal
// text that spec_to_open passes to the caller word for word.
StoreSpecOutcome store_spec_from_connection(const pb::StorageConnection& connection) {
  switch (connection.backend_case()) {
    case pb::StorageConnection::kMemory:
      return std::string("memory storage is confined to the transactor process");
    case pb::StorageConnection::kFilesystem:
      return DiscoveredStoreSpec(DiscoveredStoreSpec::Filesystem{
          std::filesystem::path(connection.filesystem().data_dir()) / "store"});
    case pb::StorageConnection::kPostgres:
      return DiscoveredStoreSpec(DiscoveredStoreSpec::Postgres{connection.postgres().connection_string()});
    case pb::StorageConnection::kTurso:
      return std::string("this build lacks Turso direct-storage support");
    case pb::StorageConnection::kS3:
      return std::string("this build lacks S3 direct-storage support");
    case pb::StorageConnection::BACKEND_NOT_SET:
      break;
  }
  return std::monostate{};
}

asio::awaitable<FfiResult<DiscoveredStore>> async_open_discovered_storage(pb::StorageConnection connection,
                                                                          tolvek_runtime::Env env) {
  auto spec = spec_to_open(connection);
  if (!spec.ok()) co_return Err{std::move(spec).error()};
  auto opening = std::move(spec).value().async_open_existing(std::move(env));
  auto store = co_await std::move(opening);
  if (!store.ok()) co_return Err{storage_error(store.error())};
  co_return std::move(store).value();
}

asio::awaitable<FfiResult<DiscoveredStore>> async_discover_storage(StorageDiscovery discovery,
                                                                   tolvek_runtime::Env env) {
  // `env` is copied into the fetch because the opening step below needs it again.
  auto connection = co_await async_fetch_storage_connection(std::move(discovery), env);
  if (!connection.ok()) co_return Err{std::move(connection).error()};
  auto opening = async_open_discovered_storage(std::move(connection).value(), std::move(env));
  co_return co_await std::move(opening);
}

// Gives a name even to backends that store_spec_from_connection refuses, so a name returned here
// does not mean the storage can be opened.
FfiResult<std::string> storage_backend_name(const pb::StorageConnection& connection) {
  switch (connection.backend_case()) {
    case pb::StorageConnection::kMemory:
      return std::string("memory");
    case pb::StorageConnection::kFilesystem:
      return std::string("filesystem");
    case pb::StorageConnection::kPostgres:
      return std::string("postgres");
    case pb::StorageConnection::kTurso:
      return std::string("turso");
    case pb::StorageConnection::kS3:
      return std::string("s3");
    case pb::StorageConnection::BACKEND_NOT_SET:
      break;
  }
  return Err{FfiError::with_kind(std::string(kNoBackendText), ErrorKind::Storage)};
}

// Opens no store: a database on Turso answers "turso" here, while async_discover_storage fails for
// it with kind Storage.
asio::awaitable<FfiResult<std::string>> async_discover_storage_backend(StorageDiscovery discovery,
                                                                       tolvek_runtime::Env env) {
  auto connection = co_await async_fetch_storage_connection(std::move(discovery), std::move(env));
  if (!connection.ok()) co_return Err{std::move(connection).error()};
  co_return storage_backend_name(*connection);
}

// Must stay in step with the cases of store_spec_from_connection that return a specification;
// nothing ties the two together at compile time.
std::vector<std::string> compiled_storage_backends() { return {"filesystem", "postgres"}; }

}  // namespace tolvek_ffi
