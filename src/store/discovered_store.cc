#include "store/discovered_store.h"

namespace tolvek_store::discovery {
namespace {

using tolvek_core::Err;

tolvek_core::Result<DiscoveredStore, StoreError> open_filesystem(std::filesystem::path root,
                                                                 tolvek_runtime::Env env) {
  // Checked before FsStore::open, which would otherwise create the
  // directories and hide a transactor directory that is not visible here.
  // Follows symbolic links; anything that cannot be examined (missing, no
  // permission, a NUL byte that would cut the path short) is not a directory.
  if (!env.fs().is_directory(root / "blobs") || !env.fs().is_directory(root / "roots")) {
    return Err{StoreError::LocalStorageUnreachable{std::move(root)}};
  }
  TOLVEK_TRY(FsStore store, FsStore::open(std::move(root), std::move(env)));
  return DiscoveredStore(std::move(store));
}

}  // namespace

tolvek_core::Result<DiscoveredStore, StoreError> DiscoveredStoreSpec::open_existing(
    const tolvek_runtime::CancelToken& cancel, tolvek_runtime::Env env) && {
  if (auto* fs = std::get_if<Filesystem>(&v_)) return open_filesystem(std::move(fs->root), std::move(env));
  auto& pg = std::get<Postgres>(v_);
  TOLVEK_TRY(PostgresBlobStore store,
             PostgresBlobStore::connect_existing(pg.connection_string, cancel, {}, std::move(env)));
  return DiscoveredStore(std::move(store));
}

tolvek_core::Result<std::optional<SharedBytes>, StoreError> DiscoveredStore::get(
    const BlobId& id, const tolvek_runtime::CancelToken& cancel) const {
  return std::visit([&](const auto& store) { return store.get(id, cancel); }, v_);
}

tolvek_core::Result<std::optional<SharedBytes>, StoreError> DiscoveredStore::get_root(
    std::string_view name, const tolvek_runtime::CancelToken& cancel) const {
  return std::visit([&](const auto& store) { return store.get_root(name, cancel); }, v_);
}

asio::awaitable<StoreBytesResult> DiscoveredStore::async_get(BlobId id,
                                                             tolvek_runtime::CancelToken cancel) const {
  auto read =
      std::visit([&](const auto& store) { return store.async_get(std::move(id), std::move(cancel)); }, v_);
  co_return co_await std::move(read);
}

asio::awaitable<StoreBytesResult> DiscoveredStore::async_get_root(std::string name,
                                                                  tolvek_runtime::CancelToken cancel) const {
  auto read = std::visit(
      [&](const auto& store) { return store.async_get_root(std::move(name), std::move(cancel)); }, v_);
  co_return co_await std::move(read);
}

}  // namespace tolvek_store::discovery
