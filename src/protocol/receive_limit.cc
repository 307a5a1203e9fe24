#include "protocol/receive_limit.h"

#include <string_view>

#include <grpc/compression.h>
#include <grpc/grpc.h>

#include "protocol/grpc_library.h"

namespace tolvek_protocol {

namespace {

// The text the gRPC library gives its receive-limit failure.
std::string limit_text(std::size_t size, std::size_t limit) {
  return "Received message larger than max (" + std::to_string(size) + " vs. " + std::to_string(limit) + ")";
}

}  // namespace

grpc::ChannelArguments client_channel_arguments() {
  keep_grpc_initialized();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(kTransportReceiveCap));
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Messages travel uncompressed both ways: none is sent, and with no
  // algorithm but identity enabled the channel offers no other in its
  // grpc-accept-encoding header and refuses a reply compressed all the same.
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  return args;
}

grpc::Status message_too_large(std::size_t size) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, limit_text(size, kMaxReceiveMessageBytes));
}

grpc::Status remap_client_status(grpc::Status status) {
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return status;
  static const std::string kPrefix = "Received message larger than max (";
  static const std::string kSuffix = " vs. " + std::to_string(kTransportReceiveCap) + ")";
  const std::string message = status.error_message();  // returned by value
  if (message.size() > kPrefix.size() + kSuffix.size() && message.starts_with(kPrefix) &&
      message.ends_with(kSuffix)) {
    return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, status.error_message());
  }
  return status;
}

}  // namespace tolvek_protocol
