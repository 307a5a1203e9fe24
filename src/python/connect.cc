#include "python/connect.h"

#include <utility>

#include "ffi/error.h"
#include "ffi/handles.h"
#include "python/objects.h"
#include "python/raise_error.h"

namespace tolvek_python {
namespace {

// The new peer's handle goes to the Finish: a future cancelled meanwhile
// drops it on the release thread (awaitable.h), off the workers.
Finish finish_peer(tolvek_ffi::FfiResult<tolvek_ffi::SharedPeer> peer) {
  if (!peer.ok()) return fail(std::move(peer.error()));
  tolvek_ffi::PeerHandle handle(std::move(*peer));
  return [handle]() { return new_peer_object(handle); };
}

}  // namespace

asio::awaitable<Finish> connect_remote_body(tolvek_ffi::RemoteConnectArgs args) {
  auto peer = co_await tolvek_ffi::async_connect_remote(std::move(args));
  co_return finish_peer(std::move(peer));
}

asio::awaitable<Finish> connect_local_body(tolvek_ffi::LocalConnectArgs args) {
  auto peer = co_await tolvek_ffi::async_connect_local(std::move(args));
  co_return finish_peer(std::move(peer));
}

asio::awaitable<Finish> discover_backend_body(tolvek_ffi::LocalConnectArgs args) {
  auto name = co_await tolvek_ffi::async_discover_backend(std::move(args));
  if (!name.ok()) co_return fail(std::move(name.error()));
  std::string text = std::move(*name);
  co_return [text = std::move(text)]() {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  };
}

}  // namespace tolvek_python
