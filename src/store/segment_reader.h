// SegmentReader: how the segment cache loads a blob it holds in neither
// tier.
//
// The cached peer storage implements it with its inner storage's get-blob
// operation (never the cache itself), and yields that answer unchanged: the
// blob's bytes exactly as stored (still encrypted for an encrypted
// database), none when the storage has no such blob, or the storage's
// StoreError. The cache verifies the bytes against the id itself, unless
// the reader says it already has (`verifies_ids`), and then keeps the
// reader's buffer as it is, without copying it.
//
// `async_read_segment` is a coroutine of the asynchronous runtime; it
// should end promptly once its task is cancelled, and a reader whose reads
// block runs them on the runtime's blocking pool (run_blocking).
// The reader must outlive the awaited call. Implementations are shared
// between threads and must allow concurrent calls.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>

#include "core/result.h"
#include "store/blob_id.h"
#include "store/bytes.h"
#include "store/store_error.h"

namespace tolvek_store {

class SegmentReader {
 public:
  virtual ~SegmentReader() = default;
  virtual asio::awaitable<tolvek_core::Result<std::optional<SharedBytes>, StoreError>> async_read_segment(
      BlobId id) const = 0;
  // True when every blob the reader answers has already been checked
  // against its id by the reader itself (bytes that do not digest to the
  // id are its DigestMismatch, never an answer): the cache then keeps them
  // without hashing them again. The default, false, leaves the check to
  // the cache.
  virtual bool verifies_ids() const { return false; }
};

}  // namespace tolvek_store
