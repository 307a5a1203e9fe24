#include "store/discovered_store.h"

#include <system_error>

namespace tolvek_store::discovery {
namespace {

using tolvek_core::Err;

// Follows symbolic links; anything that cannot be examined (missing, no
// permission, a NUL byte that would cut the path short) is not a directory.
bool directory_at(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

tolvek_core::Result<DiscoveredStore, StoreError> open_filesystem(std::filesystem::path root) {
  // Checked before FsStore::open, which would otherwise create the
  // directories and hide a transactor directory that is not visible here.
  if (!directory_at(root / "blobs") || !directory_at(root / "roots")) {
    return Err{StoreError::LocalStorageUnreachable{std::move(root)}};
  }
  TOLVEK_TRY(FsStore store, FsStore::open(std::move(root)));
  return DiscoveredStore(std::move(store));
}

}  // namespace

tolvek_core::Result<DiscoveredStore, StoreError> DiscoveredStoreSpec::open_existing(
    const tolvek_runtime::CancelToken& cancel) && {
  if (auto* fs = std::get_if<Filesystem>(&v_)) return open_filesystem(std::move(fs->root));
  auto& pg = std::get<Postgres>(v_);
  TOLVEK_TRY(PostgresBlobStore store, PostgresBlobStore::connect_existing(pg.connection_string, cancel));
  return DiscoveredStore(std::move(store));
}

tolvek_core::Result<std::optional<Bytes>, StoreError> DiscoveredStore::get(
    const BlobId& id, const tolvek_runtime::CancelToken& cancel) const {
  return std::visit([&](const auto& store) { return store.get(id, cancel); }, v_);
}

tolvek_core::Result<std::optional<Bytes>, StoreError> DiscoveredStore::get_root(
    std::string_view name, const tolvek_runtime::CancelToken& cancel) const {
  return std::visit([&](const auto& store) { return store.get_root(name, cancel); }, v_);
}

}  // namespace tolvek_store::discovery
