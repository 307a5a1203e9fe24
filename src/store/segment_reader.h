// SegmentReader: how the segment cache loads a blob it holds in neither
// tier.
//
// The cached peer storage implements it with its inner storage's get-blob
// operation (never the cache itself), and yields that answer unchanged: the
// blob's bytes exactly as stored (still encrypted for an encrypted
// database), none when the storage has no such blob, or the storage's
// StoreError. The cache verifies the bytes against the id itself and then
// keeps the reader's buffer as it is, without copying it.
//
// `read_segment` blocks the calling thread and should return promptly once
// `cancel` is cancelled. Implementations are shared between threads and
// must allow concurrent calls.
#pragma once

#include <optional>

#include "core/result.h"
#include "runtime/cancel.h"
#include "store/blob_id.h"
#include "store/bytes.h"
#include "store/store_error.h"

namespace tolvek_store {

class SegmentReader {
 public:
  virtual ~SegmentReader() = default;
  virtual tolvek_core::Result<std::optional<SharedBytes>, StoreError> read_segment(
      const BlobId& id, const tolvek_runtime::CancelToken& cancel) const = 0;
};

}  // namespace tolvek_store
