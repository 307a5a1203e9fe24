#include "store/segment_reader.h"

#include <utility>

#include "runtime/async_blocking.h"

namespace tolvek_store {

asio::awaitable<tolvek_core::Result<std::optional<SharedBytes>, StoreError>>
SegmentReader::async_read_segment(BlobId id, tolvek_runtime::CancelToken cancel) const {
  // The call sees one token, cancelled by the caller's or by the pool's
  // (the coroutine was cancelled).
  // Named, not a temporary of the co_await (GCC 12 may destroy those twice).
  auto call = [this, id = std::move(id),
               cancel = std::move(cancel)](const tolvek_runtime::CancelToken& aborted) {
    tolvek_runtime::CancelSource both = cancel.child();
    tolvek_runtime::CancelRegistration link = aborted.on_cancel([both] { both.cancel(); });
    return read_segment(id, both.token());
  };
  co_return co_await tolvek_runtime::run_blocking(std::move(call));
}

}  // namespace tolvek_store
