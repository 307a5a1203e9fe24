// The blocking forms of Connection's operations: the awaitable form run as
// a task on AsyncRuntime::global(), waited for by the calling thread, so
// both forms answer the same. A task that ends without an outcome (the
// runtime cancelled it) answers as a cancelled call.
//
// Threads: for threads that are not workers of the asynchronous runtime
// (waiting there would block the worker).
#pragma once

#include <asio/awaitable.hpp>
#include <utility>

#include "core/result.h"
#include "peer/connection.h"
#include "peer/peer_error.h"
#include "runtime/async_runtime.h"

namespace tolvek_peer {

template <class T>
tolvek_core::Result<T, PeerError> wait_on_runtime(asio::awaitable<tolvek_core::Result<T, PeerError>> op) {
  auto joined = tolvek_runtime::AsyncRuntime::global().spawn(std::move(op)).join();
  if (!joined.ok()) return tolvek_core::Err{cancelled_error()};
  return std::move(joined).value();
}

}  // namespace tolvek_peer
