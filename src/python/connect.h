// The bodies of the connecting operations (ffi/connect.h): a remote peer
// over a peer server, a local peer over a transactor, and storage-backend
// discovery. Each is a coroutine run on the asynchronous runtime's workers,
// detached from the interpreter (a connect waiting on the network holds no
// thread), and answers a Finish that builds the Python result.
#pragma once

#include <asio/awaitable.hpp>

#include "ffi/connect.h"
#include "python/awaitable.h"

namespace tolvek_python {

asio::awaitable<Finish> connect_remote_body(tolvek_ffi::RemoteConnectArgs args);
asio::awaitable<Finish> connect_local_body(tolvek_ffi::LocalConnectArgs args);
asio::awaitable<Finish> discover_backend_body(tolvek_ffi::LocalConnectArgs args);

}  // namespace tolvek_python
