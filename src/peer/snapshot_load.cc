#include "peer/snapshot_load.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include "core/datom.h"
#include "peer/segment_encrypted.h"
#include "protocol/codec.h"
#include "runtime/async_blocking.h"
#include "runtime/async_runtime.h"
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

using NoSnapshot = std::optional<tolvek_db::Db>;

StoreError cancelled_error() {
  return StoreError::BlockingTask{
      std::string(tolvek_runtime::message(tolvek_runtime::RuntimeError::kCancelled))};
}

// A blob served from memory never looks at the token; stop between blobs.
Result<void, StoreError> cancelled_between_blobs(const tolvek_runtime::CancelToken& cancel) {
  if (cancel.is_cancelled()) return Err{cancelled_error()};
  return {};
}

// The bytes of a blob that the snapshot reaches: absence is an error here.
Result<SharedBytes, StoreError> reachable_blob(PeerStorage::BlobResult read, const BlobId& id) {
  TOLVEK_TRY(auto blob, std::move(read));
  if (!blob) return Err{StoreError::MissingBlob{id}};
  return std::move(*blob);
}

// reachable_blob, awaited; not started once `cancel` is cancelled.
asio::awaitable<Result<SharedBytes, StoreError>> fetch_blob(SharedPeerStorage storage, BlobId id,
                                                            tolvek_runtime::CancelToken cancel) {
  if (cancel.is_cancelled()) co_return Err{cancelled_error()};
  auto read = co_await storage->async_get_blob(id, cancel);
  co_return reachable_blob(std::move(read), id);
}

using Fetch = tolvek_runtime::TaskHandle<Result<SharedBytes, StoreError>>;

// The segment reads of one load still in flight; those left when the load
// ends are cancelled (their outcome is never needed).
class PendingFetches {
 public:
  PendingFetches() = default;
  PendingFetches(const PendingFetches&) = delete;
  PendingFetches& operator=(const PendingFetches&) = delete;
  ~PendingFetches() {
    for (auto& fetch : fetches_) fetch.cancel();
  }
  std::size_t size() const { return fetches_.size(); }
  void push_back(Fetch fetch) { fetches_.push_back(std::move(fetch)); }
  Fetch& front() { return fetches_.front(); }
  void pop_front() { fetches_.pop_front(); }

 private:
  std::deque<Fetch> fetches_;
};

// The key manifest's verdict: none when blobs are stored in the clear (no
// manifest, or it lists no storage keys), else the manifest whose storage
// keys are to be unwrapped through `keyring`.
Result<std::optional<tolvek_store::KeyManifest>, StoreError> manifest_to_unwrap(
    const std::optional<SharedBytes>& root, std::string_view database,
    const tolvek_crypt::SharedKeyring& keyring) {
  using Clear = std::optional<tolvek_store::KeyManifest>;
  if (!root) return Clear();
  TOLVEK_TRY(auto manifest, tolvek_store::KeyManifest::decode(root->span()));
  // Class keys are not this step's business; only storage keys encrypt blobs.
  if (manifest.storage_keys.empty()) return Clear();
  if (!keyring) return Err{StoreError::NoStorageKey{std::string(database), manifest.kek}};
  return Clear(std::move(manifest));
}

// The root record, when it names index roots; none when there is no
// snapshot to load.
Result<std::optional<tolvek_store::DbRoot>, SnapshotError> snapshot_root(
    const std::optional<SharedBytes>& bytes, std::string_view database) {
  using None = std::optional<tolvek_store::DbRoot>;
  if (!bytes) return None();
  auto root = tolvek_store::DbRoot::decode(bytes->span());
  if (!root) return Err{SnapshotError::MalformedRoot{std::string(database)}};
  if (root->format > kSupportedStorageFormat) {
    return Err{SnapshotError::FormatTooNew{root->format, kSupportedStorageFormat}};
  }
  if (!root->index_roots) return None();
  return root;
}

Result<tolvek_protocol::DecodedMetadata, SnapshotError> snapshot_metadata(
    const std::optional<SharedBytes>& bytes, std::string_view database) {
  if (!bytes) return Err{SnapshotError::MissingMetadataRoot{std::string(database)}};
  auto meta = tolvek_protocol::decode_metadata(bytes->span());
  if (!meta.ok()) return Err{SnapshotError::Codec{std::move(meta).error()}};
  return std::move(meta).value();
}

Result<std::optional<tolvek_db::Db>, SnapshotError> build_snapshot(const tolvek_store::DbRoot& root,
                                                                   tolvek_protocol::DecodedMetadata meta,
                                                                   std::vector<Bytes> keys) {
  std::vector<tolvek_core::Datom> datoms;
  datoms.reserve(keys.size());
  for (const auto& key : keys) {
    auto datom = tolvek_core::Datom::from_key(tolvek_core::Index::Eavt, std::span<const std::uint8_t>(key));
    if (!datom.ok()) return Err{SnapshotError::Decode{std::move(datom).error()}};
    datoms.push_back(std::move(datom).value());
  }
  keys = {};  // before the value is built, so both never peak together
  return NoSnapshot(tolvek_db::Db::from_current_snapshot(root.basis_t, std::move(meta.schema),
                                                         std::move(meta.idents), std::move(meta.interner),
                                                         std::move(datoms)));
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

// The index root's children to read as segments; a root that is itself a
// segment is appended to `keys` and has none.
Result<std::vector<BlobId>, StoreError> index_children(SharedBytes blob, std::vector<Bytes>& keys) {
  if (!tolvek_store::snapshot::is_index_manifest(blob.span())) {
    TOLVEK_CHECK(append_segment(keys, blob));
    return std::vector<BlobId>();
  }
  return tolvek_store::snapshot::decode_index_manifest(blob.span());
}

}  // namespace

Result<SharedPeerStorage, StoreError> open_encrypted_storage(SharedPeerStorage storage,
                                                             std::string_view database,
                                                             const tolvek_crypt::SharedKeyring& keyring,
                                                             const tolvek_runtime::CancelToken& cancel) {
  TOLVEK_TRY(auto root, storage->get_peer_root(tolvek_store::keys_root_name(database), cancel));
  TOLVEK_TRY(auto manifest, manifest_to_unwrap(root, database, keyring));
  if (!manifest) return storage;
  TOLVEK_TRY(auto keys, manifest->unwrap_storage_keys(*keyring, cancel));
  return SharedPeerStorage(std::make_shared<EncryptedPeerStorage>(std::move(storage), std::move(keys)));
}

Result<std::optional<tolvek_db::Db>, SnapshotError> load_current_snapshot(
    const PeerStorage& storage, std::string_view database, const tolvek_runtime::CancelToken& cancel) {
  TOLVEK_TRY(auto root_bytes, storage.get_peer_root(tolvek_store::db_root_name(database), cancel));
  TOLVEK_TRY(auto root, snapshot_root(root_bytes, database));
  if (!root) return NoSnapshot();
  TOLVEK_TRY(auto meta_bytes, storage.get_peer_root(tolvek_store::meta_root_name(database), cancel));
  TOLVEK_TRY(auto meta, snapshot_metadata(meta_bytes, database));
  // Only the EAVT index is read; the database value builds the others.
  TOLVEK_TRY(auto keys, load_index_keys(storage, (*root->index_roots)[0], cancel));
  return build_snapshot(*root, std::move(meta), std::move(keys));
}

Result<std::vector<Bytes>, StoreError> load_index_keys(const PeerStorage& storage, const BlobId& root,
                                                       const tolvek_runtime::CancelToken& cancel) {
  TOLVEK_CHECK(cancelled_between_blobs(cancel));
  TOLVEK_TRY(auto blob, reachable_blob(storage.get_blob(root, cancel), root));
  std::vector<Bytes> keys;
  TOLVEK_TRY(auto children, index_children(std::move(blob), keys));
  for (const auto& child : children) {
    TOLVEK_CHECK(cancelled_between_blobs(cancel));
    TOLVEK_TRY(auto segment, reachable_blob(storage.get_blob(child, cancel), child));
    TOLVEK_CHECK(append_segment(keys, segment));
  }
  return keys;
}

// ---- awaitable forms: the same steps, the reads awaited ----

asio::awaitable<Result<SharedPeerStorage, StoreError>> async_open_encrypted_storage(
    SharedPeerStorage storage, std::string database, tolvek_crypt::SharedKeyring keyring,
    tolvek_runtime::CancelToken cancel) {
  // Names and calls are locals, not temporaries of a co_await expression
  // (GCC 12 may destroy those twice).
  std::string root_name = tolvek_store::keys_root_name(database);
  auto root = co_await storage->async_get_peer_root(std::move(root_name), cancel);
  if (!root.ok()) co_return Err{std::move(root).error()};
  auto manifest = manifest_to_unwrap(*root, database, keyring);
  if (!manifest.ok()) co_return Err{std::move(manifest).error()};
  if (!*manifest) co_return storage;
  // A keyring may wait on a file or a key service.
  auto unwrap = [manifest = std::move(**manifest), keyring,
                 cancel](const tolvek_runtime::CancelToken& aborted) {
    tolvek_runtime::CancelSource both = cancel.child();
    tolvek_runtime::CancelRegistration link = aborted.on_cancel([both] { both.cancel(); });
    return manifest.unwrap_storage_keys(*keyring, both.token());
  };
  auto keys = co_await tolvek_runtime::run_blocking(std::move(unwrap));
  if (!keys.ok()) co_return Err{std::move(keys).error()};
  co_return SharedPeerStorage(
      std::make_shared<EncryptedPeerStorage>(std::move(storage), std::move(keys).value()));
}

asio::awaitable<Result<std::optional<tolvek_db::Db>, SnapshotError>> async_load_current_snapshot(
    SharedPeerStorage storage, std::string database, tolvek_runtime::CancelToken cancel,
    std::size_t reads_at_once) {
  std::string root_name = tolvek_store::db_root_name(database);
  auto root_bytes = co_await storage->async_get_peer_root(std::move(root_name), cancel);
  if (!root_bytes.ok()) co_return Err{SnapshotError(std::move(root_bytes).error())};
  auto root = snapshot_root(*root_bytes, database);
  if (!root.ok()) co_return Err{std::move(root).error()};
  if (!*root) co_return NoSnapshot();
  std::string meta_name = tolvek_store::meta_root_name(database);
  auto meta_bytes = co_await storage->async_get_peer_root(std::move(meta_name), cancel);
  if (!meta_bytes.ok()) co_return Err{SnapshotError(std::move(meta_bytes).error())};
  auto meta = snapshot_metadata(*meta_bytes, database);
  if (!meta.ok()) co_return Err{std::move(meta).error()};
  auto keys = co_await async_load_index_keys(storage, (*(*root)->index_roots)[0], cancel, reads_at_once);
  if (!keys.ok()) co_return Err{SnapshotError(std::move(keys).error())};
  co_return build_snapshot(**root, std::move(meta).value(), std::move(keys).value());
}

asio::awaitable<Result<std::vector<Bytes>, StoreError>> async_load_index_keys(
    SharedPeerStorage storage, BlobId root, tolvek_runtime::CancelToken cancel, std::size_t reads_at_once) {
  auto blob = co_await fetch_blob(storage, root, cancel);
  if (!blob.ok()) co_return Err{std::move(blob).error()};
  std::vector<Bytes> keys;
  auto children = index_children(std::move(blob).value(), keys);
  if (!children.ok()) co_return Err{std::move(children).error()};

  // Up to `reads_at_once` children are read at once, each as a task of its
  // own; they are decoded here one by one in manifest order, overlapping
  // the reads still in flight. The tasks hold the storage, and are
  // cancelled if this load ends early (an error, or its own cancellation).
  auto* runtime = tolvek_runtime::AsyncRuntime::current();
  PendingFetches pending;
  std::size_t next = 0;
  for (std::size_t done = 0; done < children->size(); ++done) {
    while (next < children->size() && pending.size() < std::max<std::size_t>(reads_at_once, 1)) {
      pending.push_back(runtime->spawn(fetch_blob(storage, (*children)[next++], cancel), cancel));
    }
    auto fetched = co_await pending.front().join_async();
    pending.pop_front();
    if (!fetched.ok()) co_return Err{cancelled_error()};  // the task was cancelled by `cancel`
    if (!fetched->ok()) co_return Err{std::move(*fetched).error()};
    auto appended = append_segment(keys, fetched->value());
    if (!appended.ok()) co_return Err{std::move(appended).error()};
  }
  co_return keys;
}

}  // namespace tolvek_peer::segment
