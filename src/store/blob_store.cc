#include "store/blob_store.h"

#include <utility>

#include "runtime/async_blocking.h"

namespace tolvek_store {
namespace {

// A token cancelled by either the caller's token or the blocking pool's.
template <class Call>
auto with_both_tokens(tolvek_runtime::CancelToken cancel, Call call) {
  return [cancel = std::move(cancel), call = std::move(call)](const tolvek_runtime::CancelToken& aborted) {
    tolvek_runtime::CancelSource both = cancel.child();
    tolvek_runtime::CancelRegistration link = aborted.on_cancel([both] { both.cancel(); });
    return call(both.token());
  };
}

}  // namespace

asio::awaitable<StoreBytesResult> BlobStore::async_get(BlobId id, tolvek_runtime::CancelToken cancel) const {
  co_return co_await tolvek_runtime::run_blocking(with_both_tokens(
      std::move(cancel),
      [this, id = std::move(id)](const tolvek_runtime::CancelToken& token) { return get(id, token); }));
}

asio::awaitable<StoreBytesResult> RootStore::async_get_root(std::string name,
                                                            tolvek_runtime::CancelToken cancel) const {
  co_return co_await tolvek_runtime::run_blocking(with_both_tokens(
      std::move(cancel), [this, name = std::move(name)](const tolvek_runtime::CancelToken& token) {
        return get_root(name, token);
      }));
}

}  // namespace tolvek_store
