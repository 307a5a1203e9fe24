// The bodies of the connecting operations (ffi/connect.h): a remote peer
// over a peer server, a local peer over a transactor, and storage-backend
// discovery. Each runs on a thread of the thread runtime, detached from the
// interpreter, and answers a Finish that builds the Python result.
#pragma once

#include "ffi/connect.h"
#include "python/awaitable.h"
#include "runtime/cancel.h"

namespace tolvek_python {

Finish connect_remote_body(const tolvek_ffi::RemoteConnectArgs& args,
                           const tolvek_runtime::CancelToken& cancel);
Finish connect_local_body(const tolvek_ffi::LocalConnectArgs& args,
                          const tolvek_runtime::CancelToken& cancel);
Finish discover_backend_body(const tolvek_ffi::LocalConnectArgs& args,
                             const tolvek_runtime::CancelToken& cancel);

}  // namespace tolvek_python
