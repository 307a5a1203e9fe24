#include "peer/peer_storage.h"

#include <utility>

#include "runtime/async_blocking.h"

namespace tolvek_peer {
namespace {

// The blocking call on the pool, seeing one token cancelled by the caller's
// or by the pool's (the coroutine was cancelled).
template <class Call>
auto on_pool(tolvek_runtime::CancelToken cancel, Call call) {
  return tolvek_runtime::run_blocking(
      [cancel = std::move(cancel), call = std::move(call)](const tolvek_runtime::CancelToken& aborted) {
        tolvek_runtime::CancelSource both = cancel.child();
        tolvek_runtime::CancelRegistration link = aborted.on_cancel([both] { both.cancel(); });
        return call(both.token());
      });
}

}  // namespace

asio::awaitable<PeerStorage::BlobResult> PeerStorage::async_get_blob(
    tolvek_store::BlobId id, tolvek_runtime::CancelToken cancel) const {
  // The job may outlive a cancelled wait, and with it the caller's hold on
  // this storage: it keeps the storage (when shared) until it ends.
  // Named, not a temporary of the co_await (GCC 12 may destroy those twice).
  auto wait = on_pool(std::move(cancel),
                      [this, self = weak_from_this().lock(), id = std::move(id)](
                          const tolvek_runtime::CancelToken& token) { return get_blob(id, token); });
  co_return co_await std::move(wait);
}

asio::awaitable<PeerStorage::BlobResult> PeerStorage::async_get_peer_root(
    std::string name, tolvek_runtime::CancelToken cancel) const {
  auto wait = on_pool(std::move(cancel),
                      [this, self = weak_from_this().lock(), name = std::move(name)](
                          const tolvek_runtime::CancelToken& token) { return get_peer_root(name, token); });
  co_return co_await std::move(wait);
}

}  // namespace tolvek_peer
