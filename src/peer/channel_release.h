// settled_release: a handle on a channel whose last reference never cuts a
// connection attempt short in the window where the gRPC library would leak
// its connection.
//
// The gRPC library (1.51) leaks a connection when its channel is destroyed
// while an attempt waits for the server's HTTP/2 settings: the settings
// arrive after the channel is gone, the attempt completes all the same, and
// the connection stays open for the life of the process. A connect that is
// cancelled or times out at that moment (a few hundred microseconds against
// a server on loopback) would leave one socket behind every time.
//
// The handle returned shares the channel. When its last copy goes, a channel
// that is not connecting is released there and then; one that is connecting
// is kept by a watch of its state on the protocol's completion driver (no
// thread is held) until it leaves that state, or for kSettleGrace at most,
// and released then. A server that answers sends its settings within one
// round trip, well inside the grace; an attempt still in its TCP or TLS
// handshake when the grace ends is abandoned by the library as the channel
// goes, and one that waits for settings that never come ends at the
// library's own deadline (see peer/channel.h).
//
// Thread-safety: any thread may drop the last copy.
#pragma once

#include <chrono>
#include <memory>

#include <grpcpp/channel.h>

namespace tolvek_peer {

inline constexpr std::chrono::milliseconds kSettleGrace{500};

std::shared_ptr<grpc::Channel> settled_release(std::shared_ptr<grpc::Channel> channel);

}  // namespace tolvek_peer
