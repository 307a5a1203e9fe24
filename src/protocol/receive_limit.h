// The receive limit of the protocol clients, and how its failure reaches
// callers.
//
// Callers see a received message over 4 MiB (kMaxReceiveMessageBytes) fail
// the call with OUT_OF_RANGE. The gRPC library would end such a call itself
// with RESOURCE_EXHAUSTED, the very code a server sends when a query runs out
// of fuel, and its status does not tell which side generated it. So the
// library's own limit is raised to kTransportReceiveCap on every channel the
// clients use (client_channel_arguments), the clients check each received
// message against 4 MiB themselves, and the library's cap, which still bounds
// the memory one message can take, is recognised by its exact text. A
// RESOURCE_EXHAUSTED that the server sends keeps its code.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

namespace tolvek_protocol {

inline constexpr std::size_t kMaxReceiveMessageBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kTransportReceiveCap = 64 * 1024 * 1024;

// The arguments of every channel the protocol clients run on: the receive
// cap above, no compression either way (none sent, none offered, a
// compressed reply refused), and a subchannel pool of the channel's own, so
// a new channel never inherits the connection back-off of an older one to
// the same address.
grpc::ChannelArguments client_channel_arguments();

// OUT_OF_RANGE for a received message of `size` bytes, over the limit.
grpc::Status message_too_large(std::size_t size);

// The final status of a call as callers see it: the library's own failure at
// its receive cap becomes OUT_OF_RANGE; everything else is unchanged.
grpc::Status remap_client_status(grpc::Status status);

}  // namespace tolvek_protocol
