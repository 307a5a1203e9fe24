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
  // Named, not passed as temporaries: GCC 12 destroys a lambda given to a
  // coroutine within a co_await expression twice.
  auto read = with_both_tokens(
      std::move(cancel),
      [this, id = std::move(id)](const tolvek_runtime::CancelToken& token) { return get(id, token); });
  auto reading = tolvek_runtime::run_blocking(std::move(read));
  co_return co_await std::move(reading);
}

asio::awaitable<StoreBytesResult> RootStore::async_get_root(std::string name,
                                                            tolvek_runtime::CancelToken cancel) const {
  auto read = with_both_tokens(std::move(cancel),
                               [this, name = std::move(name)](const tolvek_runtime::CancelToken& token) {
                                 return get_root(name, token);
                               });
  auto reading = tolvek_runtime::run_blocking(std::move(read));
  co_return co_await std::move(reading);
}

}  // namespace tolvek_store
