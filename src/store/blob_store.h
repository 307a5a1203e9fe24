// The two read interfaces a store implements.
//
// BlobStore serves immutable, content-addressed blobs; RootStore serves
// named, mutable roots. Both are read only: nothing in the library writes a
// blob or a root. Absence is not an error (none); every other problem is a
// StoreError, and no call ever returns partial bytes.
//
// Verification rule: every blob that `get` returns has been re-hashed after
// it was read and compared, as text, with the id asked for; on a difference
// `get` fails with StoreError::DigestMismatch carrying that id. Each
// implementation does this itself, so a blob is re-hashed at every layer it
// passes. Roots are returned unchecked.
//
// The calls block the calling thread and return promptly (with an error)
// once `cancel` is cancelled. Each has an awaitable form (`async_get`,
// `async_get_root`) for coroutines of the asynchronous runtime, answering
// the same; the default runs the blocking call on the runtime's blocking
// pool, and a store whose reads can wait without a thread overrides it. The
// store must outlive the awaited call, and with the default form also the
// blocking call it started, which runs on after the awaiting coroutine is
// cancelled (the files and PostgreSQL stores override both forms and have
// no such call). Implementations are shared by reference between threads and
// must allow concurrent calls.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "runtime/cancel.h"
#include "store/blob_id.h"
#include "store/bytes.h"
#include "store/store_error.h"

namespace tolvek_store {

using StoreBytesResult = tolvek_core::Result<std::optional<SharedBytes>, StoreError>;

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  virtual StoreBytesResult get(const BlobId& id, const tolvek_runtime::CancelToken& cancel) const = 0;
  virtual asio::awaitable<StoreBytesResult> async_get(BlobId id, tolvek_runtime::CancelToken cancel) const;
};

class RootStore {
 public:
  virtual ~RootStore() = default;
  virtual StoreBytesResult get_root(std::string_view name,
                                    const tolvek_runtime::CancelToken& cancel) const = 0;
  virtual asio::awaitable<StoreBytesResult> async_get_root(std::string name,
                                                           tolvek_runtime::CancelToken cancel) const;
};

}  // namespace tolvek_store
