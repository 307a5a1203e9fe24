#include "store/discovered_store.h"

#include "runtime/async_blocking.h"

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

using Spec = std::variant<DiscoveredStoreSpec::Filesystem, DiscoveredStoreSpec::Postgres>;

asio::awaitable<tolvek_core::Result<DiscoveredStore, StoreError>> async_open(Spec spec,
                                                                             tolvek_runtime::Env env) {
  if (auto* fs = std::get_if<DiscoveredStoreSpec::Filesystem>(&spec)) {
    // Named, not passed as a temporary: GCC 12 destroys a lambda given to a
    // coroutine within a co_await expression twice.
    auto open = [root = std::move(fs->root), env = std::move(env)]() mutable {
      return open_filesystem(std::move(root), std::move(env));
    };
    co_return co_await tolvek_runtime::run_blocking(std::move(open));
  }
  auto& pg = std::get<DiscoveredStoreSpec::Postgres>(spec);
  auto connecting =
      PostgresBlobStore::async_connect_existing(std::move(pg.connection_string), {}, std::move(env));
  auto store = co_await std::move(connecting);
  if (!store.ok()) co_return Err{std::move(store).error()};
  co_return DiscoveredStore(std::move(store).value());
}

}  // namespace

asio::awaitable<tolvek_core::Result<DiscoveredStore, StoreError>> DiscoveredStoreSpec::async_open_existing(
    tolvek_runtime::Env env) && {
  // Not a coroutine itself: the description is moved into the opening's
  // frame now, so the awaitable does not refer to a description that may be
  // gone when it runs.
  return async_open(std::move(v_), std::move(env));
}

asio::awaitable<StoreBytesResult> DiscoveredStore::async_get(BlobId id) const {
  auto read = std::visit([&](const auto& store) { return store.async_get(std::move(id)); }, v_);
  co_return co_await std::move(read);
}

asio::awaitable<StoreBytesResult> DiscoveredStore::async_get_root(std::string name) const {
  auto read = std::visit([&](const auto& store) { return store.async_get_root(std::move(name)); }, v_);
  co_return co_await std::move(read);
}

}  // namespace tolvek_store::discovery
