#include "peer/snapshot_load.h"

#include <string>
#include <utility>

#include "core/datom.h"
#include "peer/segment_encrypted.h"
#include "protocol/codec.h"
#include "runtime/error.h"
#include "store/db_root.h"
#include "store/key_manifest.h"
#include "store/root_names.h"
#include "store/snapshot.h"

namespace tolvek_peer::segment {
namespace {

using tolvek_core::Err;
using tolvek_core::Result;
using tolvek_store::BlobId;
using tolvek_store::Bytes;
using tolvek_store::SharedBytes;
using tolvek_store::StoreError;

// The bytes of a blob that the snapshot reaches: absence is an error here.
Result<SharedBytes, StoreError> reachable_blob(const PeerStorage& storage, const BlobId& id,
                                               const tolvek_runtime::CancelToken& cancel) {
  // A blob served from memory never looks at the token; stop between blobs.
  if (cancel.is_cancelled()) {
    return Err{StoreError::BlockingTask{
        std::string(tolvek_runtime::message(tolvek_runtime::RuntimeError::kCancelled))}};
  }
  TOLVEK_TRY(auto blob, storage.get_blob(id, cancel));
  if (!blob) return Err{StoreError::MissingBlob{id}};
  return std::move(*blob);
}

Result<void, StoreError> append_segment(std::vector<Bytes>& keys, const SharedBytes& blob) {
  TOLVEK_TRY(auto segment, tolvek_store::snapshot::decode_segment_keys(blob.span()));
  if (keys.empty()) {
    keys = std::move(segment);
  } else {
    keys.insert(keys.end(), std::make_move_iterator(segment.begin()), std::make_move_iterator(segment.end()));
  }
  return {};
}

}  // namespace

Result<SharedPeerStorage, StoreError> open_encrypted_storage(SharedPeerStorage storage,
                                                             std::string_view database,
                                                             const tolvek_crypt::SharedKeyring& keyring,
                                                             const tolvek_runtime::CancelToken& cancel) {
  TOLVEK_TRY(auto root, storage->get_peer_root(tolvek_store::keys_root_name(database), cancel));
  if (!root) return storage;
  TOLVEK_TRY(auto manifest, tolvek_store::KeyManifest::decode(root->span()));
  // Class keys are not this step's business; only storage keys encrypt blobs.
  if (manifest.storage_keys.empty()) return storage;
  if (!keyring) return Err{StoreError::NoStorageKey{std::string(database), manifest.kek}};
  TOLVEK_TRY(auto keys, manifest.unwrap_storage_keys(*keyring, cancel));
  return SharedPeerStorage(std::make_shared<EncryptedPeerStorage>(std::move(storage), std::move(keys)));
}

Result<std::optional<tolvek_db::Db>, SnapshotError> load_current_snapshot(
    const PeerStorage& storage, std::string_view database, const tolvek_runtime::CancelToken& cancel) {
  using NoSnapshot = std::optional<tolvek_db::Db>;
  TOLVEK_TRY(auto root_bytes, storage.get_peer_root(tolvek_store::db_root_name(database), cancel));
  if (!root_bytes) return NoSnapshot();
  auto root = tolvek_store::DbRoot::decode(root_bytes->span());
  if (!root) return Err{SnapshotError::MalformedRoot{std::string(database)}};
  if (root->format > kSupportedStorageFormat) {
    return Err{SnapshotError::FormatTooNew{root->format, kSupportedStorageFormat}};
  }
  if (!root->index_roots) return NoSnapshot();

  TOLVEK_TRY(auto meta_bytes, storage.get_peer_root(tolvek_store::meta_root_name(database), cancel));
  if (!meta_bytes) return Err{SnapshotError::MissingMetadataRoot{std::string(database)}};
  auto meta = tolvek_protocol::decode_metadata(meta_bytes->span());
  if (!meta.ok()) return Err{SnapshotError::Codec{std::move(meta).error()}};

  // Only the EAVT index is read; the database value builds the others.
  TOLVEK_TRY(auto keys, load_index_keys(storage, (*root->index_roots)[0], cancel));
  std::vector<tolvek_core::Datom> datoms;
  datoms.reserve(keys.size());
  for (const auto& key : keys) {
    auto datom = tolvek_core::Datom::from_key(tolvek_core::Index::Eavt, std::span<const std::uint8_t>(key));
    if (!datom.ok()) return Err{SnapshotError::Decode{std::move(datom).error()}};
    datoms.push_back(std::move(datom).value());
  }
  keys = {};  // before the value is built, so both never peak together

  auto& decoded = meta.value();
  return NoSnapshot(tolvek_db::Db::from_current_snapshot(root->basis_t, std::move(decoded.schema),
                                                         std::move(decoded.idents),
                                                         std::move(decoded.interner), std::move(datoms)));
}

Result<std::vector<Bytes>, StoreError> load_index_keys(const PeerStorage& storage, const BlobId& root,
                                                       const tolvek_runtime::CancelToken& cancel) {
  TOLVEK_TRY(auto blob, reachable_blob(storage, root, cancel));
  std::vector<Bytes> keys;
  if (!tolvek_store::snapshot::is_index_manifest(blob.span())) {
    TOLVEK_CHECK(append_segment(keys, blob));
    return keys;
  }
  TOLVEK_TRY(auto children, tolvek_store::snapshot::decode_index_manifest(blob.span()));
  blob = {};
  for (const auto& child : children) {
    TOLVEK_TRY(auto segment, reachable_blob(storage, child, cancel));
    TOLVEK_CHECK(append_segment(keys, segment));
  }
  return keys;
}

}  // namespace tolvek_peer::segment
