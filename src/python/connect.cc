#include "python/connect.h"

#include <utility>

#include "ffi/error.h"
#include "ffi/handles.h"
#include "python/objects.h"
#include "python/raise_error.h"

namespace tolvek_python {
namespace {

Finish finish_peer(tolvek_ffi::FfiResult<tolvek_ffi::SharedPeer> peer) {
  if (!peer.ok()) return fail(std::move(peer.error()));
  tolvek_ffi::PeerHandle handle(std::move(*peer));
  return [handle]() { return new_peer_object(handle); };
}

}  // namespace

Finish connect_remote_body(const tolvek_ffi::RemoteConnectArgs& args,
                           const tolvek_runtime::CancelToken& cancel) {
  return finish_peer(tolvek_ffi::connect_remote(args, cancel));
}

Finish connect_local_body(const tolvek_ffi::LocalConnectArgs& args,
                          const tolvek_runtime::CancelToken& cancel) {
  return finish_peer(tolvek_ffi::connect_local(args, cancel));
}

Finish discover_backend_body(const tolvek_ffi::LocalConnectArgs& args,
                             const tolvek_runtime::CancelToken& cancel) {
  auto name = tolvek_ffi::discover_backend(args, cancel);
  if (!name.ok()) return fail(std::move(name.error()));
  return [text = std::move(*name)]() {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  };
}

}  // namespace tolvek_python
