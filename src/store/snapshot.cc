/*
 * Turns fetched blobs into child ids or keys. A manifest is checked as UTF-8 in full and then read
 * line by line, while a segment is walked entry by entry through SegmentKeyReader. Both decoders
 * stop at the first failure and return none of what they had gathered.
 */
#include "store/snapshot.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/utf8.h"
#include "store/text_lines.h"

namespace tolvek_store::snapshot {
namespace {

constexpr std::string_view kManifestMagic = "tolvek-index-manifest-v1";
StoreError malformed_manifest(std::string_view reason) {
  return StoreError::Io{IoError::other("malformed index manifest: " + std::string(reason))};
}

}  // namespace

// A prefix test only: a first line of "tolvek-index-manifest-v10" passes here but fails in
// decode_index_manifest, which compares the whole line.
bool is_index_manifest(ByteView blob) { return as_text(blob).starts_with(kManifestMagic); }

tolvek_core::Result<std::vector<BlobId>, StoreError> decode_index_manifest(ByteView blob) {
  const std::string_view text = as_text(blob);
  if (!tolvek_core::utf8_valid(text)) return tolvek_core::Err{malformed_manifest("not UTF-8")};
  TextLines lines(text);
  auto first = lines.next();
  if (!first || *first != kManifestMagic) return tolvek_core::Err{malformed_manifest("missing magic")};
  std::vector<BlobId> children;
  while (auto line = lines.next()) {
    auto id = BlobId::from_hex(*line);
    if (!id) return tolvek_core::Err{malformed_manifest("invalid child id")};
    children.push_back(*std::move(id));
  }
  return children;
}

tolvek_core::Result<std::optional<ByteView>, StoreError> SegmentKeyReader::next() {
  // Must come before next_into, which returns false both at the end and at a malformed entry.
  if (at_end()) return std::optional<ByteView>();
  ByteView key;
  if (!next_into(key)) return tolvek_core::Err{StoreError::Io{IoError::other("truncated segment")}};
  return std::optional<ByteView>(key);
}

tolvek_core::Result<std::vector<Bytes>, StoreError> decode_segment_keys(ByteView blob) {
  SegmentKeyReader reader(blob);
  std::vector<Bytes> keys;
  while (true) {
    TOLVEK_TRY(auto key, reader.next());
    if (!key) return keys;
    keys.emplace_back(key->begin(), key->end());
  }
}

}  // namespace tolvek_store::snapshot
