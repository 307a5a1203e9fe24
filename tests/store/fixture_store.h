// Test-only helpers for the file-system store: a temporary store directory
// that tests fill (the system itself never writes storage), and a scripted
// FileSystem that counts calls and injects failures.
//
// Not thread-safe except where noted; each test owns its fixtures.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/env.h"
#include "runtime/file_system.h"
#include "store/blob_id.h"
#include "store/bytes.h"
#include "store/io_error.h"

namespace tolvek_store::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the fixture ends.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, replacing any file there (parents must exist).
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Stores `bytes` as a blob under `root` (blobs/<its digest>) and returns
// the id.
BlobId put_blob(const std::filesystem::path& root, std::string_view bytes);

// Stores `bytes` as the root `name` under `root`.
void put_root(const std::filesystem::path& root, const std::string& name, std::string_view bytes);

// Forwards to the real file system unless a hook is set; counts every call.
// The counters may be read while calls run on other threads.
class ScriptedFileSystem final : public tolvek_runtime::FileSystemWrapper {
 public:
  bool has_metadata(const std::filesystem::path& path) const override;
  tolvek_core::Result<SharedBytes, IoError> read_file(const std::filesystem::path& path) const override;
  tolvek_core::Result<void, IoError> create_dir_all(const std::filesystem::path& path) const override;

  int calls() const { return calls_.load(); }

  std::function<tolvek_core::Result<SharedBytes, IoError>(const std::filesystem::path&)> on_read;
  std::function<tolvek_core::Result<void, IoError>(const std::filesystem::path&)> on_create;

 private:
  mutable std::atomic<int> calls_{0};
};

// The process default environment on the file system `fs`.
inline tolvek_runtime::Env env_with(std::shared_ptr<const tolvek_runtime::FileSystem> fs) {
  return tolvek_runtime::Env().with_file_system(std::move(fs));
}

}  // namespace tolvek_store::testing
