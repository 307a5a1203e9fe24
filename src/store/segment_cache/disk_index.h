// The disk tier's index: which blobs the cache directory holds, their sizes
// and access generations, and its text form (the file `index`).
//
// Text: one line per entry, "<id> <size> <generation>\n", sorted by the id
// text in byte order, no header or trailer. When read, a line may end in
// "\r\n", the last may lack its terminator, and fields may be separated
// and surrounded by any run of (Unicode) white space; every line must hold
// exactly an id of 64 hex digits of either case (kept as written) and two
// unsigned 64-bit decimals. A later line for an id replaces an earlier one.
//
// Pure functions over plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/blob_id.h"
#include "store/io_error.h"

namespace tolvek_store {

struct DiskEntry {
  std::uint64_t size = 0;        // the blob's byte length
  std::uint64_t generation = 0;  // access generation at its last admission or hit
  friend bool operator==(const DiskEntry&, const DiskEntry&) = default;
};

// Ordered by id text, the order of the index file.
using DiskIndex = std::map<BlobId, DiskEntry>;

// Every entry costs its size plus this against the disk capacity.
inline constexpr std::uint64_t kDiskEntryOverhead = 96;

// size + 96, saturating at the largest value.
inline std::uint64_t disk_cost(std::uint64_t size) {
  return size > UINT64_MAX - kDiskEntryOverhead ? UINT64_MAX : size + kDiskEntryOverhead;
}

std::string format_disk_index(const DiskIndex& index);

// The entries of an index text. Text that is not UTF-8 or breaks the
// grammar fails with kind InvalidData.
tolvek_core::Result<DiskIndex, IoError> parse_disk_index(std::string_view text);

}  // namespace tolvek_store
