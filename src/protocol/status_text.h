// status_text: the display text of a gRPC status, as the error layers print
// it: "code: '<description>'", then ", message: " and the quoted message when
// the message is non-empty. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace tolvek_protocol {

// The standard description of a status code ("The operation was cancelled",
// ...); "Unknown error" for a number outside 0-16.
std::string_view code_description(grpc::StatusCode code);

std::string status_text(const grpc::Status& status);

}  // namespace tolvek_protocol
