// FsStore: reads the blobs and roots a transactor keeps in a directory tree.
//
//   <root>/blobs/<id>    one file per blob, named by its 64-digit id
//   <root>/roots/<name>  one file per root, named by the root name
//
// Read only: it never creates, changes or removes a blob or root file (only
// `open` makes the two directories when they are missing). Every read runs
// as a job on the asynchronous runtime's blocking pool while the awaiting
// coroutine holds no thread; cancelling the awaiting task stops the wait at
// once (the job then finishes on its own and its result is dropped).
//
// Holds only the root path (unchanged: not made absolute, not resolved) and
// the environment it was opened with (its file system); immutable
// after `open`, so any number of calls may run concurrently from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "runtime/env.h"
#include "runtime/file_system.h"
#include "store/blob_store.h"

namespace tolvek_store {

class FsStore final : public BlobStore, public RootStore {
 public:
  // Creates <root>/blobs, then <root>/roots, each with missing parents; the
  // first failure is StoreError::Io. Does not check what the directories
  // hold or whether they are readable.
  static tolvek_core::Result<FsStore, StoreError> open(std::filesystem::path root,
                                                       tolvek_runtime::Env env = {});

  // <root>/roots/<name>, or StoreError::InvalidRootName for the empty name,
  // "." and "..", a name with "/" or "\\", and (so that no name is ever
  // truncated or misread) a name with a NUL byte or that is not UTF-8.
  tolvek_core::Result<std::filesystem::path, StoreError> root_path(std::string_view name) const;

  // The blob's bytes after verification; none when its metadata cannot be
  // read for any reason; StoreError::Io when it cannot be read;
  // StoreError::DigestMismatch (with `id`) when its digest differs. The file
  // is read on the blocking pool. Cancelling the awaiting task unwinds it at
  // the wait; the job runs to its end on its own, its result dropped. A
  // job that throws is a BlockingTask failure.
  asio::awaitable<StoreBytesResult> async_get(BlobId id) const override;

  // The root's bytes, unchecked; none only when the file does not exist;
  // a bad name fails before any job starts or the file system is touched.
  // Waits as async_get does.
  asio::awaitable<StoreBytesResult> async_get_root(std::string name) const override;

  // The same reads on the calling thread, without the blocking pool.
  static tolvek_core::Result<std::optional<SharedBytes>, StoreError> read_blob(
      const tolvek_runtime::FileSystem& fs, const std::filesystem::path& root, const BlobId& id);
  static tolvek_core::Result<std::optional<SharedBytes>, StoreError> read_root(
      const tolvek_runtime::FileSystem& fs, const std::filesystem::path& path);

  const std::filesystem::path& root() const { return root_; }

 private:
  FsStore(std::filesystem::path root, tolvek_runtime::Env env)
      : root_(std::move(root)), env_(std::move(env)) {}

  std::filesystem::path root_;
  tolvek_runtime::Env env_;
};

}  // namespace tolvek_store
