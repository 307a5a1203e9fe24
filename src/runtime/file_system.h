// FileSystem: the file operations of every layer (the file-system store,
// the segment cache's disk tier), behind one interface so tests can script
// failures and observe every access. It is the file part of the
// environment (runtime/env.h).
//
// `FileSystem::real()` is the operating system. Its rules: every descriptor
// is opened with O_CLOEXEC; a path holding a NUL byte is refused with an
// InvalidInput error ("file name contained an unexpected NUL byte", or
// false) before any system call, so it can never be truncated into another
// name. Only `has_metadata`, `is_directory`, `read_file` and
// `create_dir_all` follow a symbolic link in
// the last component; every other operation acts on a link itself or
// refuses it, so a link planted in a directory the caller manages (the
// cache directory) never leads it to touch files elsewhere.
//
// FileSystemWrapper forwards every call to another file system; a test
// double derives from it and overrides only what it scripts.
//
// LockedFile owns an open file holding an exclusive `flock`, and its
// directory, locked the same way where the file system allows it;
// destroying it closes both, which releases the locks. A lock belongs to
// the open file description, so a second open of the same file in this
// process is refused just like one from another process.
//
// Implementations hold no per-call state and allow concurrent calls; the
// real one is a process-wide immutable singleton.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/shared_bytes.h"
#include "runtime/io_error.h"

namespace tolvek_runtime {

class LockedFile {
 public:
  LockedFile() = default;
  explicit LockedFile(int fd, int dir_fd = -1) : fd_(fd), dir_fd_(dir_fd) {}
  LockedFile(LockedFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), dir_fd_(std::exchange(other.dir_fd_, -1)) {}
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  bool held() const { return fd_ >= 0; }

 private:
  void close() noexcept;

  int fd_ = -1;
  int dir_fd_ = -1;
};

enum class DirEntryKind { File, Directory, Other };

struct DirEntry {
  std::string name;   // raw bytes of the name, as the system gave them
  DirEntryKind kind;  // of the entry itself; a symbolic link is Other
};

// CreateNewUnsynced creates exclusively like CreateNew but leaves the bytes
// for the system to flush: only a later `sync_file_system` makes them
// durable.
enum class WriteMode { CreateNew, Truncate, CreateNewUnsynced };

class FileSystem {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using ByteView = std::span<const std::uint8_t>;

  virtual ~FileSystem() = default;

  // True when the metadata of `path` can be read, following symbolic links.
  virtual bool has_metadata(const std::filesystem::path& path) const = 0;
  // True when `path` is a directory, following symbolic links; false when
  // it cannot be examined at all.
  virtual bool is_directory(const std::filesystem::path& path) const = 0;
  // The whole content of the file at `path`, following symbolic links, in
  // a shared buffer (a regular file whose size holds still is read straight
  // into it).
  virtual tolvek_core::Result<tolvek_core::SharedBytes, IoError> read_file(
      const std::filesystem::path& path) const = 0;
  // Creates `path` and any missing parents with mode 0777 less the process's
  // file-creation mask; a directory that already exists is left untouched.
  virtual tolvek_core::Result<void, IoError> create_dir_all(const std::filesystem::path& path) const = 0;
  // chmod; refuses (ELOOP) when `path` itself is a symbolic link.
  virtual tolvek_core::Result<void, IoError> set_mode(const std::filesystem::path& path,
                                                      mode_t mode) const = 0;
  // Takes an exclusive non-blocking flock on the directory holding `path`
  // (skipped where the file system cannot lock a directory), then opens
  // `path` read-write inside it (created if absent, never truncated, never
  // through a link, never waiting) and takes the same lock on it, and
  // checks that `path` still names the locked file (retrying a few times
  // if it was replaced meanwhile). A lock that cannot be taken keeps the
  // lock error's kind with the message "segment cache directory is already
  // owned: " and the lock error's text; a link or any file other than a
  // regular one at `path` is InvalidData "segment cache LOCK is not a
  // regular file"; a failed open is that error.
  virtual tolvek_core::Result<LockedFile, IoError> lock_exclusive(
      const std::filesystem::path& path) const = 0;
  // The entries of a directory, without "." and "..". Refuses (ELOOP) when
  // `path` itself is a symbolic link.
  virtual tolvek_core::Result<std::vector<DirEntry>, IoError> list_dir(
      const std::filesystem::path& path) const = 0;
  // The length of the file at `path`, not following a final link.
  virtual tolvek_core::Result<std::uint64_t, IoError> file_size(const std::filesystem::path& path) const = 0;
  // Deletes a file (a link itself, never its target).
  virtual tolvek_core::Result<void, IoError> remove_file(const std::filesystem::path& path) const = 0;
  // The content of a regular file that must be exactly `size` bytes long,
  // read straight into a shared buffer, opened without waiting (a FIFO in
  // its place cannot block); a link, a non-regular file or a different
  // length fails with kind InvalidData.
  virtual tolvek_core::Result<tolvek_core::SharedBytes, IoError> read_object(
      const std::filesystem::path& path, std::uint64_t size) const = 0;
  // The whole content of a regular file of at most `max_size` bytes, opened
  // like `read_object`; a link fails with the system's error (ELOOP), a
  // non-regular file or a longer one with kind InvalidData.
  virtual tolvek_core::Result<Bytes, IoError> read_regular_file(const std::filesystem::path& path,
                                                                std::uint64_t max_size) const = 0;
  // Creates the file (exclusively, or truncating; never through a link),
  // sets `mode` first when given, writes all of `bytes`, flushes it to
  // stable storage (not for CreateNewUnsynced) and closes it.
  virtual tolvek_core::Result<void, IoError> write_file(const std::filesystem::path& path, ByteView bytes,
                                                        WriteMode how, std::optional<mode_t> mode) const = 0;
  virtual tolvek_core::Result<void, IoError> rename(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) const = 0;
  // Opens a directory for reading and flushes it to stable storage.
  virtual tolvek_core::Result<void, IoError> sync_dir(const std::filesystem::path& path) const = 0;
  // Flushes every written file and directory entry of the file system
  // holding the directory `path` to stable storage (one flush for many
  // unsynced writes).
  virtual tolvek_core::Result<void, IoError> sync_file_system(const std::filesystem::path& path) const = 0;

  static std::shared_ptr<const FileSystem> real();
};

// Forwards every operation to `target` (which must not be null).
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(std::shared_ptr<const FileSystem> target = FileSystem::real())
      : target_(std::move(target)) {}

  bool has_metadata(const std::filesystem::path& path) const override { return target_->has_metadata(path); }
  bool is_directory(const std::filesystem::path& path) const override { return target_->is_directory(path); }
  tolvek_core::Result<tolvek_core::SharedBytes, IoError> read_file(
      const std::filesystem::path& path) const override {
    return target_->read_file(path);
  }
  tolvek_core::Result<void, IoError> create_dir_all(const std::filesystem::path& path) const override {
    return target_->create_dir_all(path);
  }
  tolvek_core::Result<void, IoError> set_mode(const std::filesystem::path& path, mode_t mode) const override {
    return target_->set_mode(path, mode);
  }
  tolvek_core::Result<LockedFile, IoError> lock_exclusive(const std::filesystem::path& path) const override {
    return target_->lock_exclusive(path);
  }
  tolvek_core::Result<std::vector<DirEntry>, IoError> list_dir(
      const std::filesystem::path& path) const override {
    return target_->list_dir(path);
  }
  tolvek_core::Result<std::uint64_t, IoError> file_size(const std::filesystem::path& path) const override {
    return target_->file_size(path);
  }
  tolvek_core::Result<void, IoError> remove_file(const std::filesystem::path& path) const override {
    return target_->remove_file(path);
  }
  tolvek_core::Result<tolvek_core::SharedBytes, IoError> read_object(const std::filesystem::path& path,
                                                                     std::uint64_t size) const override {
    return target_->read_object(path, size);
  }
  tolvek_core::Result<Bytes, IoError> read_regular_file(const std::filesystem::path& path,
                                                        std::uint64_t max_size) const override {
    return target_->read_regular_file(path, max_size);
  }
  tolvek_core::Result<void, IoError> write_file(const std::filesystem::path& path, ByteView bytes,
                                                WriteMode how, std::optional<mode_t> mode) const override {
    return target_->write_file(path, bytes, how, mode);
  }
  tolvek_core::Result<void, IoError> rename(const std::filesystem::path& from,
                                            const std::filesystem::path& to) const override {
    return target_->rename(from, to);
  }
  tolvek_core::Result<void, IoError> sync_dir(const std::filesystem::path& path) const override {
    return target_->sync_dir(path);
  }
  tolvek_core::Result<void, IoError> sync_file_system(const std::filesystem::path& path) const override {
    return target_->sync_file_system(path);
  }

  const std::shared_ptr<const FileSystem>& target() const { return target_; }

 private:
  std::shared_ptr<const FileSystem> target_;
};

// The error for a path that holds a NUL byte.
IoError nul_in_path_error();

}  // namespace tolvek_runtime
