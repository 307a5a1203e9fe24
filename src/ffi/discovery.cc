#include "ffi/discovery.h"

#include <filesystem>

#include "peer/admin.h"
#include "peer/connect_config.h"

namespace tolvek_ffi {

namespace pb = tolvek_protocol::pb;
using tolvek_core::Err;
using tolvek_store::discovery::DiscoveredStore;
using tolvek_store::discovery::DiscoveredStoreSpec;

FfiResult<pb::StorageConnection> fetch_storage_connection(const StorageDiscovery& discovery,
                                                          const tolvek_runtime::CancelToken& cancel) {
  FfiError last = FfiError::with_kind(std::string(kNoEndpointAcceptedText), ErrorKind::ConnectionFailed);
  for (const std::string& endpoint : discovery.endpoints) {
    auto config = tolvek_peer::ConnectConfig::make(endpoint, "");
    config.token = discovery.token;
    if (discovery.tls) config.tls = ClientTlsOptions(*discovery.tls).into_config();
    auto admin = tolvek_peer::Admin::connect(config, cancel);
    if (!admin.ok()) {
      last = peer_error(std::move(admin).error());
      continue;
    }
    auto response = admin->storage_info(discovery.database, cancel);
    if (!response.ok()) {
      last = peer_error(std::move(response).error());
      continue;
    }
    if (!response->has_storage())
      return Err{FfiError::with_kind(std::string(kNoBackendText), ErrorKind::Storage)};
    return std::move(*response->mutable_storage());
  }
  return Err{std::move(last)};
}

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

FfiResult<DiscoveredStore> open_discovered_storage(pb::StorageConnection connection,
                                                   const tolvek_runtime::CancelToken& cancel,
                                                   tolvek_runtime::Env env) {
  StoreSpecOutcome outcome = store_spec_from_connection(connection);
  if (std::holds_alternative<std::monostate>(outcome))
    return Err{FfiError::with_kind(std::string(kNoBackendText), ErrorKind::Storage)};
  if (auto* text = std::get_if<std::string>(&outcome))
    return Err{FfiError::with_kind(std::move(*text), ErrorKind::Storage)};
  auto store = std::get<DiscoveredStoreSpec>(std::move(outcome)).open_existing(cancel, std::move(env));
  if (!store.ok()) return Err{storage_error(store.error())};
  return std::move(store).value();
}

FfiResult<DiscoveredStore> discover_storage(const StorageDiscovery& discovery,
                                            const tolvek_runtime::CancelToken& cancel,
                                            tolvek_runtime::Env env) {
  TOLVEK_TRY(auto connection, fetch_storage_connection(discovery, cancel));
  return open_discovered_storage(std::move(connection), cancel, std::move(env));
}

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

FfiResult<std::string> discover_storage_backend(const StorageDiscovery& discovery,
                                                const tolvek_runtime::CancelToken& cancel) {
  TOLVEK_TRY(auto connection, fetch_storage_connection(discovery, cancel));
  return storage_backend_name(connection);
}

std::vector<std::string> compiled_storage_backends() { return {"filesystem", "postgres"}; }

}  // namespace tolvek_ffi
