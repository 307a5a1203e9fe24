// Decoders of the blobs that hold a published index snapshot.
//
// An index is stored either as one segment blob or as an index manifest
// that lists segment blobs:
//   manifest: UTF-8 text, first line exactly "tolvek-index-manifest-v1",
//             then one child BlobId (64 hex digits, either case) a line;
//   segment:  entries of an 8-byte big-endian length and that many key
//             bytes, to the end of the blob (no header, count or trailer).
// The bytes given here have already been fetched, verified and decrypted.
//
// Pure functions; results are owned by the caller; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.h"
#include "store/blob_id.h"
#include "store/bytes.h"
#include "store/store_error.h"

namespace tolvek_store::snapshot {

// True exactly when the blob starts with the 24-byte manifest magic; nothing
// after it is looked at.
bool is_index_manifest(ByteView blob);

// The child ids in line order, as written. Failures are StoreError::Io of
// kind Other: "malformed index manifest: " + "not UTF-8", "missing magic"
// or "invalid child id".
tolvek_core::Result<std::vector<BlobId>, StoreError> decode_index_manifest(ByteView blob);

// The keys in stored order, each copied out of the blob. A short length
// field or a length beyond the end is StoreError::Io of kind Other with
// the message "truncated segment".
tolvek_core::Result<std::vector<Bytes>, StoreError> decode_segment_keys(ByteView blob);

// The same keys one at a time, as views into the blob (valid while it is),
// with the same failure: for readers that decode each key at once and keep
// none, so nothing is allocated. Not thread-safe; borrows `blob`.
class SegmentKeyReader {
 public:
  explicit SegmentKeyReader(ByteView blob) : blob_(blob) {}
  // The next key; none at the end of the blob.
  tolvek_core::Result<std::optional<ByteView>, StoreError> next();

  // next() for loops over every key: true with the next key in `key`;
  // false at the end of the blob or at a malformed entry, where the reader
  // stays (at_end() tells which; next() then gives the failure). Inline and
  // without a result object: a load calls it twice a key, and building
  // next()'s result cost more than reading the length.
  bool next_into(ByteView& key) noexcept {
    const std::size_t left = blob_.size() - pos_;
    if (left < kLengthField) return false;
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < kLengthField; ++i) len = (len << 8) | blob_[pos_ + i];
    if (len > left - kLengthField) return false;
    key = blob_.subspan(pos_ + kLengthField, static_cast<std::size_t>(len));
    pos_ += kLengthField + static_cast<std::size_t>(len);
    return true;
  }
  bool at_end() const noexcept { return pos_ == blob_.size(); }

 private:
  static constexpr std::size_t kLengthField = 8;

  ByteView blob_;
  std::size_t pos_ = 0;
};

}  // namespace tolvek_store::snapshot
