#include "runtime/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace tolvek_runtime {
namespace {

using tolvek_core::Err;
using tolvek_core::Result;
using tolvek_core::SharedBytes;
using Bytes = FileSystem::Bytes;
using ByteView = FileSystem::ByteView;
namespace fs = std::filesystem;

// A path holding a NUL byte would be cut short by the system call; callers
// refuse it instead.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Owns one descriptor (or none: -1) and closes it on every way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership: the caller closes the returned descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

IoError last_error() { return IoError::from_errno(errno); }

class DirHandle {
 public:
  explicit DirHandle(DIR* dir) : dir_(dir) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

Result<void, IoError> write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_error()};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads until `len` bytes are in `dst` or the file ends; the count read.
Result<std::size_t, IoError> read_up_to(int fd, std::uint8_t* dst, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::read(fd, dst + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{last_error()};
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

IoError not_a_lock_file() {
  return IoError::with_kind(IoErrorKind::InvalidData, "segment cache LOCK is not a regular file");
}

// An exclusive flock without waiting. Only a lock that cannot be taken
// means another owner; with `optional`, a file system that cannot lock
// this kind of file at all is not an error (the lock is simply not held).
Result<void, IoError> take_flock(int fd, bool optional) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (optional && errno != EWOULDBLOCK) return {};
    const IoError refused = last_error();
    return Err{
        IoError::with_kind(refused.kind(), "segment cache directory is already owned: " + refused.message())};
  }
}

IoError wrong_object() {
  return IoError::with_kind(IoErrorKind::InvalidData, "cached object has the wrong size");
}

bool is_dir(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class RealFileSystem final : public FileSystem {
 public:
  bool has_metadata(const fs::path& path) const override {
    if (has_nul(path)) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  bool is_directory(const fs::path& path) const override { return !has_nul(path) && is_dir(path); }

  Result<SharedBytes, IoError> read_file(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Err{last_error()};
    // A regular file is read straight into a buffer of its size, and one
    // more read sees its end; only a file whose size changed meanwhile (or
    // one with no size, such as a pipe) is read again through a growing
    // buffer and copied once.
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) < SIZE_MAX / 2) {
      const auto size = static_cast<std::size_t>(st.st_size);
      std::optional<IoError> failure;
      bool exact = false;
      SharedBytes bytes = SharedBytes::build(size, [&](std::uint8_t* dst) {
        auto got = read_up_to(fd.get(), dst, size);
        if (!got.ok()) {
          failure = got.error();
        } else if (*got == size) {
          std::uint8_t extra;
          auto more = read_up_to(fd.get(), &extra, 1);
          if (!more.ok()) {
            failure = more.error();
          } else {
            exact = *more == 0;
          }
        }
      });
      if (failure) return Err{std::move(*failure)};
      if (exact) return bytes;
      if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Err{last_error()};
    }
    TOLVEK_TRY(Bytes all, read_growing(fd.get()));
    return SharedBytes::copy_of(all);
  }

  // Reads to the end through a buffer that doubles as needed.
  static Result<Bytes, IoError> read_growing(int fd) {
    Bytes out(8192);
    std::size_t len = 0;
    for (;;) {
      if (len == out.size()) out.resize(out.size() * 2);
      const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err{last_error()};
      }
      if (n == 0) break;
      len += static_cast<std::size_t>(n);
    }
    out.resize(len);
    return out;
  }

  Result<void, IoError> create_dir_all(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT) {
      // Make the missing parents first, then try again.
      const fs::path parent = path.parent_path();
      if (!parent.empty() && parent != path) {
        auto made = create_dir_all(parent);
        if (!made.ok()) return made;
        if (::mkdir(path.c_str(), 0777) == 0) return {};
        err = errno;
      }
    }
    // Someone else (or an earlier run) may have made it: that is success.
    if (is_dir(path)) return {};
    return Err{IoError::from_errno(err)};
  }

  Result<void, IoError> set_mode(const fs::path& path, mode_t mode) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Err{last_error()};
    if (S_ISLNK(st.st_mode)) return Err{IoError::from_errno(ELOOP)};
    if (::chmod(path.c_str(), mode) != 0) return Err{last_error()};
    return {};
  }

  Result<LockedFile, IoError> lock_exclusive(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    // The directory is locked too: a lock on the file alone would be lost
    // to anyone who deletes the file while it is held, and the next opener
    // would lock a new file of the same name. A directory cannot be deleted
    // under us while it holds the file.
    UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (dir.get() < 0) return Err{last_error()};
    if (auto taken = take_flock(dir.get(), /*optional=*/true); !taken.ok())
      return Err{std::move(taken).error()};
    // A file that is replaced between our open and our lock would leave us
    // holding a lock on a name nobody else sees; a few attempts settle it.
    for (int attempt = 0; attempt < 8; ++attempt) {
      // Created only inside the directory: never through a link (which
      // could point anywhere), never waiting on a special file.
      UniqueFd fd(
          ::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
      if (fd.get() < 0) {
        if (errno == ELOOP) return Err{not_a_lock_file()};
        return Err{last_error()};
      }
      struct stat held;
      if (::fstat(fd.get(), &held) != 0) return Err{last_error()};
      if (!S_ISREG(held.st_mode)) return Err{not_a_lock_file()};
      TOLVEK_CHECK(take_flock(fd.get(), /*optional=*/false));
      struct stat named;
      if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return Err{last_error()};
      }
      if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        return LockedFile(fd.release(), dir.release());
      }
    }
    return Err{IoError::other("segment cache LOCK keeps changing while it is being locked")};
  }

  Result<std::vector<DirEntry>, IoError> list_dir(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Err{last_error()};
    DirHandle dir(::fdopendir(fd.get()));
    if (dir.get() == nullptr) return Err{last_error()};
    fd.release();  // now owned by `dir`
    std::vector<DirEntry> out;
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        if (errno != 0) return Err{last_error()};
        break;
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      // d_type may be unknown on some file systems; ask without following.
      struct stat st;
      if (::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Err{last_error()};
      }
      const DirEntryKind kind = S_ISREG(st.st_mode)   ? DirEntryKind::File
                                : S_ISDIR(st.st_mode) ? DirEntryKind::Directory
                                                      : DirEntryKind::Other;
      out.push_back(DirEntry{std::string(name), kind});
    }
    return out;
  }

  Result<std::uint64_t, IoError> file_size(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Err{last_error()};
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<void, IoError> remove_file(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    if (::unlink(path.c_str()) != 0) return Err{last_error()};
    return {};
  }

  Result<SharedBytes, IoError> read_object(const fs::path& path, std::uint64_t size) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    // Non-blocking, so a FIFO put in the file's place cannot hold the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Err{last_error()};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Err{last_error()};
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) return Err{wrong_object()};
    if (size > SIZE_MAX / 2) return Err{wrong_object()};
    // Read straight into the shared buffer: one copy from the kernel, none
    // after. The size is re-checked by the read itself (the file may change).
    std::optional<IoError> failure;
    bool short_read = false;
    SharedBytes bytes = SharedBytes::build(static_cast<std::size_t>(size), [&](std::uint8_t* dst) {
      auto got = read_up_to(fd.get(), dst, static_cast<std::size_t>(size));
      if (!got.ok()) {
        failure = got.error();
        std::memset(dst, 0, static_cast<std::size_t>(size));
      } else if (*got != size) {
        short_read = true;
        std::memset(dst + *got, 0, static_cast<std::size_t>(size) - *got);
      }
    });
    if (failure) return Err{std::move(*failure)};
    if (short_read) return Err{wrong_object()};
    std::uint8_t extra;
    auto more = read_up_to(fd.get(), &extra, 1);
    if (!more.ok()) return Err{std::move(more).error()};
    if (*more != 0) return Err{wrong_object()};
    return bytes;
  }

  Result<Bytes, IoError> read_regular_file(const fs::path& path, std::uint64_t max_size) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Err{last_error()};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Err{last_error()};
    if (!S_ISREG(st.st_mode)) return Err{IoError::with_kind(IoErrorKind::InvalidData, "not a regular file")};
    const auto too_large = [&] {
      return IoError::with_kind(IoErrorKind::InvalidData,
                                "file is larger than " + std::to_string(max_size) + " bytes");
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_size || max_size >= SIZE_MAX) return Err{too_large()};
    // One byte more than the limit is asked for, so a file that grew past
    // it while being read is seen to.
    Bytes out(
        static_cast<std::size_t>(std::min<std::uint64_t>(max_size, static_cast<std::uint64_t>(st.st_size))) +
        1);
    std::size_t len = 0;
    for (;;) {
      if (len == out.size()) {
        if (out.size() > max_size) return Err{too_large()};
        out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_size + 1, out.size() * 2)));
      }
      TOLVEK_TRY(const std::size_t got, read_up_to(fd.get(), out.data() + len, out.size() - len));
      if (got == 0) break;
      len += got;
    }
    out.resize(len);
    return out;
  }

  Result<void, IoError> write_file(const fs::path& path, ByteView bytes, WriteMode how,
                                   std::optional<mode_t> mode) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                      (how == WriteMode::Truncate ? O_TRUNC : O_EXCL);
    UniqueFd fd(::open(path.c_str(), flags, 0666));
    if (fd.get() < 0) return Err{last_error()};
    if (mode && ::fchmod(fd.get(), *mode) != 0) return Err{last_error()};
    TOLVEK_CHECK(write_all(fd.get(), bytes));
    if (how != WriteMode::CreateNewUnsynced && ::fsync(fd.get()) != 0) return Err{last_error()};
    const int raw = fd.release();
    // A failed close after a successful fsync loses nothing, but report it.
    if (::close(raw) != 0 && errno != EINTR) return Err{last_error()};
    return {};
  }

  Result<void, IoError> rename(const fs::path& from, const fs::path& to) const override {
    if (has_nul(from) || has_nul(to)) return Err{nul_in_path_error()};
    if (::rename(from.c_str(), to.c_str()) != 0) return Err{last_error()};
    return {};
  }

  Result<void, IoError> sync_dir(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Err{last_error()};
    if (::fsync(fd.get()) != 0) return Err{last_error()};
    return {};
  }

  Result<void, IoError> sync_file_system(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Err{last_error()};
    if (::syncfs(fd.get()) != 0) return Err{last_error()};
    return {};
  }
};

}  // namespace

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
  }
  return *this;
}

LockedFile::~LockedFile() { close(); }

void LockedFile::close() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
}

IoError nul_in_path_error() {
  return IoError::with_kind(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

std::shared_ptr<const FileSystem> FileSystem::real() {
  // Leaked on purpose, like the other process-wide parts of the runtime.
  static const auto* const instance =
      new std::shared_ptr<const FileSystem>(std::make_shared<RealFileSystem>());
  return *instance;
}

}  // namespace tolvek_runtime
