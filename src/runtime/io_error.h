// IoError: an I/O failure, a kind plus a message, as the file system of
// the environment (runtime/file_system.h) reports it and as the layers
// above carry it (storage wraps it in its own error).
//
// The message of an error the operating system reported is the system's
// description followed by " (os error N)"; other I/O errors (malformed
// stored records, for example) carry their own message. A plain value
// type; any thread.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace tolvek_runtime {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  NotADirectory,
  IsADirectory,
  InvalidInput,
  InvalidData,
  Interrupted,
  WouldBlock,
  Other,
};

class IoError {
 public:
  // From an errno value; captures the system's description now.
  static IoError from_errno(int code);
  static IoError with_kind(IoErrorKind kind, std::string message);
  static IoError other(std::string message) { return with_kind(IoErrorKind::Other, std::move(message)); }

  IoErrorKind kind() const { return kind_; }
  // The errno value when the operating system reported the error.
  std::optional<int> os_code() const { return os_code_; }
  const std::string& message() const { return message_; }
  const std::string& display() const { return message_; }

  friend bool operator==(const IoError&, const IoError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const IoError& e) { return os << e.message_; }

 private:
  IoError(IoErrorKind kind, std::optional<int> os_code, std::string message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string message_;
};

}  // namespace tolvek_runtime
