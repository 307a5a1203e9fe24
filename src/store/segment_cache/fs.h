// CacheFs: the file operations of the segment cache's disk tier, behind an
// interface so tests can make any one of them fail.
//
// `CacheFs::real()` is the operating system. Its rules: every descriptor is
// opened with O_CLOEXEC; paths holding a NUL byte are refused before any
// system call; nothing follows a symbolic link found inside the cache
// directory (listing, inspecting, deleting, changing modes and reading
// objects all act on the link itself or refuse it), so a link planted there
// never leads the cache to touch files elsewhere.
//
// LockedFile owns an open file holding an exclusive `flock`; destroying it
// closes the file, which releases the lock. The lock belongs to the open
// file description, so a second open of the same file in this process is
// refused just like one from another process.
//
// Implementations hold no per-call state and allow concurrent calls; the
// real one is a process-wide immutable singleton.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/shared_bytes.h"
#include "store/bytes.h"
#include "store/io_error.h"

namespace tolvek_store {

class LockedFile {
 public:
  LockedFile() = default;
  explicit LockedFile(int fd) : fd_(fd) {}
  LockedFile(LockedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class DirEntryKind { File, Directory, Other };

struct DirEntry {
  std::string name;   // raw bytes of the name, as the system gave them
  DirEntryKind kind;  // of the entry itself; a symbolic link is Other
};

enum class WriteMode { CreateNew, Truncate };

class CacheFs {
 public:
  virtual ~CacheFs() = default;

  // Creates `path` and missing parents (mode 0777 less the umask).
  virtual tolvek_core::Result<void, IoError> create_dir_all(const std::filesystem::path& path) const = 0;
  // chmod; refuses (ELOOP) when `path` itself is a symbolic link.
  virtual tolvek_core::Result<void, IoError> set_mode(const std::filesystem::path& path,
                                                      mode_t mode) const = 0;
  // Opens `path` read-write (created if absent, never truncated) and takes
  // an exclusive non-blocking flock on it. A failed open is that error; a
  // lock that cannot be taken keeps the lock error's kind with the message
  // "segment cache directory is already owned: " and the lock error's text.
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
  // The whole content of a file.
  virtual tolvek_core::Result<Bytes, IoError> read_file(const std::filesystem::path& path) const = 0;
  // The content of a regular file that must be exactly `size` bytes long,
  // read straight into a shared buffer; a link, a non-regular file or a
  // different length fails with kind InvalidData.
  virtual tolvek_core::Result<tolvek_core::SharedBytes, IoError> read_object(
      const std::filesystem::path& path, std::uint64_t size) const = 0;
  // Creates the file (exclusively, or truncating), sets `mode` first when
  // given, writes all of `bytes`, flushes it to stable storage and closes it.
  virtual tolvek_core::Result<void, IoError> write_file(const std::filesystem::path& path, ByteView bytes,
                                                        WriteMode how, std::optional<mode_t> mode) const = 0;
  virtual tolvek_core::Result<void, IoError> rename(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) const = 0;
  // Opens a directory for reading and flushes it to stable storage.
  virtual tolvek_core::Result<void, IoError> sync_dir(const std::filesystem::path& path) const = 0;

  static std::shared_ptr<const CacheFs> real();
};

namespace segment_cache {
// Opens `path` for reading and flushes it to stable storage (real system).
tolvek_core::Result<void, IoError> sync_directory(const std::filesystem::path& path);
}  // namespace segment_cache

}  // namespace tolvek_store
