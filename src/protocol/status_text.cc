/*
 * Builds the display text of a gRPC status from a fixed sentence for its code and, when there is
 * one, its message in quoted form. The lookup and the formatting share no state, so either
 * function can be called alone.
 */
#include "protocol/status_text.h"

#include <array>

#include "core/debug_quote.h"

namespace tolvek_protocol {

std::string_view code_description(grpc::StatusCode code) {
  // Entries stand in the order of the numeric status codes, so moving one changes what a code
  // reads as: code 1, CANCELLED, picks the second. The views refer to string literals, so the
  // returned view stays valid.
  static constexpr std::array<std::string_view, 17> kDescriptions = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  int n = static_cast<int>(code);
  // The range is checked while the number is still signed; 17 or -1 gets the sentence of code 2.
  if (n < 0 || n >= static_cast<int>(kDescriptions.size())) return kDescriptions[2];
  return kDescriptions[static_cast<std::size_t>(n)];
}

std::string status_text(const grpc::Status& status) {
  std::string out = "code: '";
  out += code_description(status.error_code());
  out += "'";
  if (!status.error_message().empty()) {
    out += ", message: ";
    tolvek_core::append_quoted_text(out, status.error_message(), tolvek_core::QuotedNul::Backslash);
  }
  return out;
}

}  // namespace tolvek_protocol
