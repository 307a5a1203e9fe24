// Pieces shared by the store's POSIX file code (the file-system store and
// the segment cache's disk tier): the NUL-in-path check both make before
// any system call, and an owning file descriptor.
//
// UniqueFd owns one descriptor (or none: -1) and closes it when destroyed,
// on every path out of the function that opened it; it is not copyable.
// One owner at a time, no internal locking. has_nul is a pure function.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

namespace tolvek_store {

// A path holding a NUL byte would be cut short by the system call; callers
// refuse it instead.
inline bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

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

}  // namespace tolvek_store
