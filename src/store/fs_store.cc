#include "store/fs_store.h"

#include <exception>
#include <string>

#include "core/utf8.h"
#include "runtime/async_blocking.h"
#include "runtime/error.h"

namespace tolvek_store {
namespace {

using tolvek_core::Err;
using BytesResult = tolvek_core::Result<std::optional<SharedBytes>, StoreError>;

// A read job's outcome, with what it throws as a BlockingTask failure.
template <class Read>
BytesResult caught(Read read) {
  try {
    return read();
  } catch (const std::exception& e) {
    return Err{StoreError::BlockingTask{e.what()}};
  } catch (...) {
    return Err{StoreError::BlockingTask{"unknown failure"}};
  }
}

// Runs `read` on the asynchronous runtime's blocking pool. Cancelling the
// coroutine unwinds it at the wait, as every wait of the runtime does (the
// job then finishes on its own and its result is dropped).
template <class Read>
asio::awaitable<BytesResult> async_run_blocking(Read read) {
  // Named, not passed as temporaries: GCC 12 destroys a lambda given to a
  // coroutine within a co_await expression twice.
  auto job = [read = std::move(read)] { return caught(read); };
  co_return co_await tolvek_runtime::run_blocking(std::move(job));
}

}  // namespace

tolvek_core::Result<FsStore, StoreError> FsStore::open(std::filesystem::path root, tolvek_runtime::Env env) {
  // Checked here too, so a bad path fails the same way on any FileSystem.
  if (root.native().find('\0') != std::string::npos) {
    return Err{StoreError::Io{tolvek_runtime::nul_in_path_error()}};
  }
  for (const char* dir : {"blobs", "roots"}) {
    auto made = env.fs().create_dir_all(root / dir);
    if (!made.ok()) return Err{StoreError::Io{std::move(made).error()}};
  }
  return FsStore(std::move(root), std::move(env));
}

tolvek_core::Result<std::filesystem::path, StoreError> FsStore::root_path(std::string_view name) const {
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
                   !tolvek_core::utf8_valid(name);
  if (bad) return Err{StoreError::InvalidRootName{std::string(name)}};
  return root_ / "roots" / std::string(name);
}

BytesResult FsStore::read_blob(const tolvek_runtime::FileSystem& fs, const std::filesystem::path& root,
                               const BlobId& id) {
  const auto path = root / "blobs" / id.hex();
  // Any failure to read the metadata means the blob is absent.
  if (!fs.has_metadata(path)) return std::optional<SharedBytes>();
  auto bytes = fs.read_file(path);
  if (!bytes.ok()) return Err{StoreError::Io{std::move(bytes).error()}};
  // Compared as text, so an id written in upper case never verifies.
  if (digest(bytes->span()) != id) return Err{StoreError::DigestMismatch{id}};
  return std::optional<SharedBytes>(std::move(bytes).value());
}

BytesResult FsStore::read_root(const tolvek_runtime::FileSystem& fs, const std::filesystem::path& path) {
  auto bytes = fs.read_file(path);
  if (bytes.ok()) return std::optional<SharedBytes>(std::move(bytes).value());
  // Only a missing file is absence; a permission error, for one, is not.
  if (bytes.error().kind() == IoErrorKind::NotFound) return std::optional<SharedBytes>();
  return Err{StoreError::Io{std::move(bytes).error()}};
}

asio::awaitable<StoreBytesResult> FsStore::async_get(BlobId id) const {
  // The job owns copies of what it reads, since it may outlive the wait.
  auto read = [fs = env_.shared_fs(), root = root_, id = std::move(id)] { return read_blob(*fs, root, id); };
  auto reading = async_run_blocking(std::move(read));
  co_return co_await std::move(reading);
}

asio::awaitable<StoreBytesResult> FsStore::async_get_root(std::string name) const {
  // A bad name is refused before any job starts or any file is touched.
  auto path = root_path(name);
  if (!path.ok()) co_return Err{std::move(path).error()};
  auto read = [fs = env_.shared_fs(), path = std::move(path).value()] { return read_root(*fs, path); };
  auto reading = async_run_blocking(std::move(read));
  co_return co_await std::move(reading);
}

}  // namespace tolvek_store
