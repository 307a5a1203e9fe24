/*
 * Builds and checks the whole bearer value before touching the metadata, so a refusal has nothing
 * to undo.
 */
#include "protocol/auth.h"

namespace tolvek_protocol {

bool is_valid_metadata_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

tolvek_core::Result<void, grpc::Status> TokenInterceptor::call(Metadata& metadata) const {
  // A token that is present but empty still passes and yields "Bearer ".
  if (!token_) return {};
  std::string value = "Bearer " + *token_;
  if (!is_valid_metadata_value(value)) {
    return tolvek_core::Err{grpc::Status(grpc::StatusCode::INTERNAL, "token is not valid metadata")};
  }
  // Emplace on a multimap adds beside equal keys, so without this erase an older entry would
  // remain.
  metadata.erase("authorization");
  metadata.emplace("authorization", std::move(value));
  return {};
}

}  // namespace tolvek_protocol
