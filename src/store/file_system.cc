#include "store/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "store/posix_file.h"

namespace tolvek_store {
namespace {

using tolvek_core::Err;
namespace fs = std::filesystem;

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

  tolvek_core::Result<Bytes, IoError> read_file(const fs::path& path) const override {
    if (has_nul(path)) return Err{nul_in_path_error()};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Err{IoError::from_errno(errno)};
    // Sized from the metadata plus one byte, so a file read whole needs one
    // buffer and one extra read to see its end; the size is only a hint, as
    // the file may change while it is read.
    std::size_t capacity = 8192;
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      capacity = static_cast<std::size_t>(st.st_size) + 1;
    }
    Bytes out(capacity);
    std::size_t len = 0;
    for (;;) {
      if (len == out.size()) out.resize(out.size() * 2);
      const ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err{IoError::from_errno(errno)};
      }
      if (n == 0) break;
      len += static_cast<std::size_t>(n);
    }
    out.resize(len);
    return out;
  }

  tolvek_core::Result<void, IoError> create_dir_all(const fs::path& path) const override {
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
};

}  // namespace

IoError nul_in_path_error() {
  return IoError::with_kind(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

std::shared_ptr<const FileSystem> FileSystem::real() {
  static const auto* const instance =
      new std::shared_ptr<const FileSystem>(std::make_shared<RealFileSystem>());
  return *instance;
}

}  // namespace tolvek_store
