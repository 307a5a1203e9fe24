// fork_epoch: tells native state made in this process from state a forked
// child inherited from its parent.
//
// A forked child has none of its parent's threads: the runtime's workers,
// the connections' run loops and the gRPC library's pollers and timer
// threads are all gone, while the objects that refer to them were copied.
// Closing or destroying such an object in the child (a peer whose gRPC
// channel shuts down, a connection that cancels its stream) waits for
// threads that will never answer, or takes locks a vanished thread held at
// the fork. So objects note the epoch they were made in, and one inherited
// from an earlier epoch is abandoned rather than released: its memory goes
// with the child.
//
// Thread-safety: fork_epoch() may be called from any thread; the epoch only
// changes in a child, before it runs anything else.
#pragma once

#include <cstdint>

namespace tolvek_python {

// 0 in the process that loaded the module; one more in each forked child
// than in its parent.
std::uint64_t fork_epoch();

}  // namespace tolvek_python
