/*
 * Carries out the cache's file operations with POSIX calls, turning a failing call's errno into an
 * IoError and keeping open descriptors in owners that close them on early returns. A durable
 * replacement takes three calls in order: write_file flushes the contents, rename moves the file
 * into place and sync_dir flushes the directory that names it. read_object gives bytes back only
 * when the file has exactly the expected length. lock_exclusive passes its descriptor to a
 * LockedFile, whose lifetime is then the lock's.
 */
#include "store/segment_cache/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/file_system.h"
#include "store/posix_file.h"

namespace tolvek_store {
namespace {

using tolvek_core::Err;
using tolvek_core::Result;
using tolvek_core::SharedBytes;
namespace fs = std::filesystem;

// Must run before another call can overwrite errno. In `return Err{last_error()}` the error is
// built before local owners are destroyed, so their close cannot change it.
IoError last_error() { return IoError::from_errno(errno); }

// Owns a directory stream; closedir also closes the descriptor the stream was made from.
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

// write may accept fewer bytes than asked, so the loop resumes after the accepted part: if 6 of 10
// bytes go first, the next call offers 4 from offset 6. An interrupted call is repeated from the
// same offset, and empty input makes no call.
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
    // A read of 0 is the end of the file, so the returned count can be below `len` without being
    // an error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

IoError wrong_object() {
  return IoError::with_kind(IoErrorKind::InvalidData, "cached object has the wrong size");
}

class RealCacheFs final : public CacheFs {
 public:
  Result<void, IoError> create_dir_all(const fs::path& path) const override {
    return FileSystem::real()->create_dir_all(path);
  }

  Result<void, IoError> set_mode(const fs::path& path, mode_t mode) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Err{last_error()};
    if (S_ISLNK(st.st_mode)) return Err{IoError::from_errno(ELOOP)};
    if (::chmod(path.c_str(), mode) != 0) return Err{last_error()};
    return {};
  }

  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting, and only an interrupted
  // call is tried again. The file is opened without O_TRUNC, so contending for the lock leaves its
  // contents alone.
  Result<LockedFile, IoError> lock_exclusive(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return Err{last_error()};
    for (;;) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
      if (errno != EINTR) {
        // Only a lock that cannot be taken means another owner; a LOCK file
        // that cannot be opened is reported as the plain error above.
        const IoError refused = last_error();
        return Err{IoError::with_kind(refused.kind(),
                                      "segment cache directory is already owned: " + refused.message())};
      }
    }
    // Releasing here keeps `fd` from closing the descriptor on return, which would drop the lock
    // just taken.
    return LockedFile(fd.release());
  }

  Result<std::vector<DirEntry>, IoError> list_dir(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Err{last_error()};
    // Until fdopendir succeeds the descriptor still belongs to `fd`, which closes it on the
    // failure return.
    DirHandle dir(::fdopendir(fd.get()));
    if (dir.get() == nullptr) return Err{last_error()};
    fd.release();  // now owned by `dir`
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells them apart.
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
      // A failure here, even for an entry deleted since readdir returned it, fails the whole
      // listing instead of shortening it.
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

  // For a symbolic link this is the length of the target path stored in the link.
  Result<std::uint64_t, IoError> file_size(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Err{last_error()};
    return static_cast<std::uint64_t>(st.st_size);
  }

  // An absent file is reported as an error, so a caller content with "already gone" has to
  // recognise it.
  Result<void, IoError> remove_file(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    if (::unlink(path.c_str()) != 0) return Err{last_error()};
    return {};
  }

  Result<Bytes, IoError> read_file(const fs::path& path) const override {
    return FileSystem::real()->read_file(path);
  }

  Result<SharedBytes, IoError> read_object(const fs::path& path, std::uint64_t size) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Err{last_error()};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Err{last_error()};
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) return Err{wrong_object()};
    // Keeps `size` within size_t, so the casts below lose nothing.
    if (size > SIZE_MAX / 2) return Err{wrong_object()};
    // Read straight into the shared buffer: one copy from the kernel, none
    // after. The size is re-checked by the read itself (the file may change).
    std::optional<IoError> failure;
    bool short_read = false;
    // The callback passes its result out through `failure` and `short_read`, and zeroes whatever
    // the read did not deliver, so the buffer is fully written on each path. If a 100-byte file
    // shrinks to 60 after fstat, bytes 60 to 99 are zeroed and the result is refused below.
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
    // Asks for one byte past the expected end: a file grown from 100 to 101 bytes fills the buffer
    // correctly and is noticed only here.
    auto more = read_up_to(fd.get(), &extra, 1);
    if (!more.ok()) return Err{std::move(more).error()};
    if (*more != 0) return Err{wrong_object()};
    return bytes;
  }

  Result<void, IoError> write_file(const fs::path& path, ByteView bytes, WriteMode how,
                                   std::optional<mode_t> mode) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    // With O_EXCL an existing name, even a link, fails with EEXIST; with O_TRUNC the old contents
    // are gone as soon as the open succeeds. A later failure leaves the partial file in place.
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (how == WriteMode::CreateNew ? O_EXCL : O_TRUNC);
    UniqueFd fd(::open(path.c_str(), flags, 0666));
    if (fd.get() < 0) return Err{last_error()};
    // fchmod is not reduced by the umask, unlike the mode given to open, and runs before any
    // content is written.
    if (mode && ::fchmod(fd.get(), *mode) != 0) return Err{last_error()};
    TOLVEK_CHECK(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return Err{last_error()};
    // Ownership ends before the close, so `fd` cannot close the same number a second time.
    const int raw = fd.release();
    // A failed close after a successful fsync loses nothing, but report it.
    if (::close(raw) != 0 && errno != EINTR) return Err{last_error()};
    return {};
  }

  // Replaces an existing `to` in one step; both paths must be on the same file system.
  Result<void, IoError> rename(const fs::path& from, const fs::path& to) const override {
    if (has_nul(from) || has_nul(to)) return Err{nul_in_path_error()};
    if (::rename(from.c_str(), to.c_str()) != 0) return Err{last_error()};
    return {};
  }

  Result<void, IoError> sync_dir(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return Err{last_error()};
    if (::fsync(fd.get()) != 0) return Err{last_error()};
    return {};
  }
};

}  // namespace

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const CacheFs> CacheFs::real() {
  static const auto fs = std::make_shared<RealCacheFs>();
  return fs;
}

namespace segment_cache {
Result<void, IoError> sync_directory(const fs::path& path) { return CacheFs::real()->sync_dir(path); }
}  // namespace segment_cache

}  // namespace tolvek_store
