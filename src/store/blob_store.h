// The two read interfaces a store implements.
//
// BlobStore serves immutable, content-addressed blobs; RootStore serves
// named, mutable roots. Both are read only: nothing in the library writes a
// blob or a root. Absence is not an error (none); every other problem is a
// StoreError, and no call ever returns partial bytes.
//
// Verification rule: every blob that `async_get` returns has been re-hashed
// after it was read and compared, as text, with the id asked for; on a
// difference it fails with StoreError::DigestMismatch carrying that id.
// Each implementation does this itself, so a blob is re-hashed at every
// layer it passes. Roots are returned unchecked.
//
// The reads are awaited on a worker of the asynchronous runtime and hold no
// worker while they wait (for a file read on the blocking pool, for a
// connection or the server); cancelling the awaiting task ends the wait at
// once. The store must outlive the awaited call. Implementations are
// shared by reference between threads and must allow concurrent calls.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/result.h"
#include "store/blob_id.h"
#include "store/bytes.h"
#include "store/store_error.h"

namespace tolvek_store {

using StoreBytesResult = tolvek_core::Result<std::optional<SharedBytes>, StoreError>;

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  virtual asio::awaitable<StoreBytesResult> async_get(BlobId id) const = 0;
};

class RootStore {
 public:
  virtual ~RootStore() = default;
  virtual asio::awaitable<StoreBytesResult> async_get_root(std::string name) const = 0;
};

}  // namespace tolvek_store
