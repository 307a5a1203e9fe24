// DbRoot: the root record a transactor publishes for each database (stored
// under db_root_name), naming the storage format, the basis t the published
// snapshot reaches and the blobs at the roots of its indexes.
//
// Stored text, UTF-8, one field a line ("\n" or "\r\n"):
//   [header]  "tolvek-root-v" + format   (absent: format 1)
//   1         lead_value                 (required)
//   2         basis_t                    (required)
//   3..6      four index roots: all "-" (none) or four 64-digit BlobIds
//   7..12     optional fields; bad or missing ones take their defaults
// Anything after line 12 is ignored (but must still be UTF-8).
//
// A plain value type; `decode` is pure and runs on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "store/blob_id.h"
#include "store/bytes.h"

namespace tolvek_store {

struct DbRoot {
  std::uint32_t format = 1;
  std::uint64_t lead_value = 0;  // carried, not interpreted
  std::uint64_t basis_t = 0;
  // The first is the root of the EAVT index.
  std::optional<std::array<BlobId, 4>> index_roots;
  // Carried, not read by this library.
  std::string extra_text_1;
  std::int64_t extra_signed_1 = 0;
  std::string extra_text_2;
  std::uint64_t extra_unsigned_1 = 0;
  std::int64_t extra_signed_2 = std::numeric_limits<std::int64_t>::min();
  std::uint64_t extra_unsigned_2 = 0;

  // None when the bytes are not a well-formed record; the caller reports
  // a malformed root in its own words.
  static std::optional<DbRoot> decode(ByteView bytes);

  friend bool operator==(const DbRoot&, const DbRoot&) = default;
};

}  // namespace tolvek_store
