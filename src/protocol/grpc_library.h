// keep_grpc_initialized: holds the gRPC library initialised for the rest of
// the process.
//
// gRPC tears its library down when its last object goes, and that teardown
// may block for up to ten seconds on an idle poller; a process that opens and
// closes channels in turn (a peer closed and connected again) would pay it
// each time. The protocol clients and channels therefore take one reference
// that is never released. Idempotent; any thread.
#pragma once

namespace tolvek_protocol {

void keep_grpc_initialized();

}  // namespace tolvek_protocol
