// Internal: a gRPC server reactor's callbacks, and the calls into it, in
// the order the library runs them, made visible to ThreadSanitizer
// (protocol/handover.h). The library may run one reactor's callbacks on
// different threads, ordered by its own, uninstrumented, synchronisation.
//
// A callback opens with a ReactorTurn on its reactor: it takes over
// whatever earlier callbacks and callers left, and hands everything over
// again when it returns. Code that calls into the reactor (StartWrite,
// Finish, ...) calls tolvek_protocol::handing_over(reactor) first.
#pragma once

#include "protocol/handover.h"

namespace tolvek_test {

class ReactorTurn {
 public:
  explicit ReactorTurn(const void* reactor) : reactor_(reactor) { tolvek_protocol::taken_over(reactor_); }
  ~ReactorTurn() { tolvek_protocol::handing_over(reactor_); }
  ReactorTurn(const ReactorTurn&) = delete;
  ReactorTurn& operator=(const ReactorTurn&) = delete;

 private:
  const void* reactor_;
};

}  // namespace tolvek_test
