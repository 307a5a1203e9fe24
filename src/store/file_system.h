// FileSystem: the file operations the file-system store needs, behind an
// interface so tests can script failures and observe every access.
//
// `real()` is the operating system's file system. Every path that holds a
// NUL byte is refused with an InvalidInput error before any system call,
// so it can never be truncated into another name.
//
// Implementations hold no per-call state and allow concurrent calls; the
// real one is a process-wide immutable singleton.
#pragma once

#include <filesystem>
#include <memory>

#include "core/result.h"
#include "store/bytes.h"
#include "store/io_error.h"

namespace tolvek_store {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // True when the metadata of `path` can be read, following symbolic links.
  virtual bool has_metadata(const std::filesystem::path& path) const = 0;
  // The whole content of the file at `path`.
  virtual tolvek_core::Result<Bytes, IoError> read_file(const std::filesystem::path& path) const = 0;
  // Creates `path` and any missing parents with mode 0777 less the process's
  // file-creation mask; a directory that already exists is left untouched.
  virtual tolvek_core::Result<void, IoError> create_dir_all(const std::filesystem::path& path) const = 0;

  static std::shared_ptr<const FileSystem> real();
};

// The error for a path that holds a NUL byte.
IoError nul_in_path_error();

}  // namespace tolvek_store
