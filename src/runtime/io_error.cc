/*
 * Turns errno values into IoError values, pairing a coarse kind for callers to branch on with text
 * captured at once.
 */
#include "runtime/io_error.h"

#include <cerrno>
#include <cstring>

namespace tolvek_runtime {
namespace {

// Codes not listed, such as ELOOP, become Other; os_code still tells them apart.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EWOULDBLOCK:
      return IoErrorKind::WouldBlock;
    default:
      return IoErrorKind::Other;
  }
}

// strerror itself may use a shared buffer; the reentrant form does not.
std::string describe_errno(int code) {
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU form returns the text's address, which may not be buf, so buf itself must not be read.
  return strerror_r(code, buf, sizeof buf);
#else
  if (strerror_r(code, buf, sizeof buf) != 0) return "Unknown error " + std::to_string(code);
  return buf;
#endif
}

}  // namespace

// On Linux, ENOENT (2) gives NotFound and "No such file or directory (os error 2)".
IoError IoError::from_errno(int code) {
  return IoError(kind_of_errno(code), code,
                 describe_errno(code) + " (os error " + std::to_string(code) + ")");
}

IoError IoError::with_kind(IoErrorKind kind, std::string message) {
  return IoError(kind, std::nullopt, std::move(message));
}

}  // namespace tolvek_runtime
