#include "peer/snapshot_load.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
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

StoreError task_failed(tolvek_runtime::RuntimeError error) {
  return StoreError::BlockingTask{std::string(tolvek_runtime::message(error))};
}

// The bytes of a blob that the snapshot reaches: absence is an error here.
Result<SharedBytes, StoreError> reachable_blob(PeerStorage::BlobResult read, const BlobId& id) {
  TOLVEK_TRY(auto blob, std::move(read));
  if (!blob) return Err{StoreError::MissingBlob{id}};
  return std::move(*blob);
}

// reachable_blob, awaited.
asio::awaitable<Result<SharedBytes, StoreError>> fetch_blob(SharedPeerStorage storage, BlobId id) {
  auto read = co_await storage->async_get_blob(id);
  co_return reachable_blob(std::move(read), id);
}

// The segment reads of one load still in flight; those left when the load
// ends are cancelled (their outcome is never needed).
template <class Fetch>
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

Result<std::optional<tolvek_db::Db>, SnapshotError> build_snapshot(
    const tolvek_store::DbRoot& root, tolvek_protocol::DecodedMetadata meta,
    std::vector<tolvek_core::DatomRef> datoms) {
  return NoSnapshot(tolvek_db::Db::from_current_snapshot_shared(root.basis_t, std::move(meta.schema),
                                                                std::move(meta.idents),
                                                                std::move(meta.interner), std::move(datoms)));
}

// What an index walk makes of its segments, in manifest order: their keys,
// copied out.
struct KeySink {
  using Error = StoreError;
  // What one segment gives; made by `decode` (on any thread), taken by `add`
  // in manifest order.
  using Part = std::vector<Bytes>;
  std::vector<Bytes> keys;

  static Result<Part, StoreError> decode(const SharedBytes& blob) {
    return tolvek_store::snapshot::decode_segment_keys(blob.span());
  }
  void expect_segments(std::size_t) {}
  void add(Part segment) {
    if (keys.empty()) {
      keys = std::move(segment);
    } else {
      keys.insert(keys.end(), std::make_move_iterator(segment.begin()),
                  std::make_move_iterator(segment.end()));
    }
  }
};

// ... or their datoms, each key decoded straight from the segment's bytes
// into the block of datoms the value keeps for that segment: no copy of a
// key, no second array of datoms, one allocation a segment. Each datom's
// reference shares the block's count, so the block lives while any of its
// datoms does. (Allocations are what a load spent most on when each datom
// had one: on a worker, glibc's arena for it merged the previous load's
// freed datoms one by one at the next large request, and gave freed
// memory back early.)
struct DatomSink {
  using Error = SnapshotError;
  using Part = std::vector<tolvek_core::DatomRef>;
  std::vector<tolvek_core::DatomRef> datoms;
  std::size_t segments = 1;

  static Result<Part, SnapshotError> decode(const SharedBytes& blob) {
    // Counted first, so that the part and the block are allocated once.
    std::size_t count = 0;
    tolvek_store::ByteView key;
    // A failure shows again below.
    for (tolvek_store::snapshot::SegmentKeyReader counting(blob.span()); counting.next_into(key);) ++count;
    Part part;
    part.reserve(count);
    const auto block = std::make_shared<tolvek_core::Datom[]>(count);
    tolvek_store::snapshot::SegmentKeyReader keys(blob.span());
    // The second pass reads the same bytes, so it meets the same keys (at
    // most `count` before its end or failure).
    for (std::size_t i = 0; keys.next_into(key); ++i) {
      auto datom = tolvek_core::Datom::from_key(tolvek_core::Index::Eavt, key);
      if (!datom.ok()) return Err{SnapshotError::Decode{std::move(datom).error()}};
      tolvek_core::Datom* slot = &block[i];
      *slot = std::move(datom).value();
      part.push_back(tolvek_core::DatomRef(block, slot));
    }
    if (!keys.at_end()) {
      auto failure = keys.next();  // the malformed entry the loop stopped at
      if (!failure.ok()) return Err{SnapshotError(std::move(failure).error())};
    }
    return part;
  }
  void expect_segments(std::size_t n) { segments = std::max<std::size_t>(n, 1); }
  void add(Part segment) {
    if (datoms.empty()) {
      // Segments are written alike: the first one's size, times their
      // number, is about the room the whole index takes.
      datoms.reserve(segment.size() * segments);
    }
    datoms.insert(datoms.end(), std::make_move_iterator(segment.begin()),
                  std::make_move_iterator(segment.end()));
  }
};

// The index root's children to read as segments; a root that is itself a
// segment goes to `sink` and has none.
template <class Sink>
Result<std::vector<BlobId>, typename Sink::Error> index_children(const SharedBytes& blob, Sink& sink) {
  using E = typename Sink::Error;
  if (!tolvek_store::snapshot::is_index_manifest(blob.span())) {
    TOLVEK_TRY(auto part, Sink::decode(blob));
    sink.add(std::move(part));
    return std::vector<BlobId>();
  }
  auto children = tolvek_store::snapshot::decode_index_manifest(blob.span());
  if (!children.ok()) return Err{E(std::move(children).error())};
  sink.expect_segments(children->size());
  return std::move(children).value();
}

}  // namespace

asio::awaitable<Result<SharedPeerStorage, StoreError>> async_open_encrypted_storage(
    SharedPeerStorage storage, std::string database, tolvek_crypt::SharedKeyring keyring) {
  // Names and calls are locals, not temporaries of a co_await expression
  // (GCC 12 may destroy those twice).
  std::string root_name = tolvek_store::keys_root_name(database);
  auto root = co_await storage->async_get_peer_root(std::move(root_name));
  if (!root.ok()) co_return Err{std::move(root).error()};
  auto manifest = manifest_to_unwrap(*root, database, keyring);
  if (!manifest.ok()) co_return Err{std::move(manifest).error()};
  if (!*manifest) co_return storage;
  // A keyring may wait on a file or a key service: it polls the job's flag,
  // which cancelling this task raises.
  auto unwrap = [manifest = std::move(**manifest), keyring](const tolvek_runtime::CancelToken& aborted) {
    return manifest.unwrap_storage_keys(*keyring, aborted);
  };
  auto keys = co_await tolvek_runtime::run_blocking(std::move(unwrap));
  if (!keys.ok()) co_return Err{std::move(keys).error()};
  co_return SharedPeerStorage(
      std::make_shared<EncryptedPeerStorage>(std::move(storage), std::move(keys).value()));
}

namespace {

// One segment read and decoded, as a task of its own.
template <class Sink>
asio::awaitable<Result<typename Sink::Part, typename Sink::Error>> fetch_part(SharedPeerStorage storage,
                                                                              BlobId id) {
  using E = typename Sink::Error;
  // The task starts on the thread that spawns it; a segment at hand (a
  // cache hit) would then be decoded there before the next read starts.
  // Queued instead, the decoding goes to whichever worker is free.
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  auto blob = co_await fetch_blob(std::move(storage), std::move(id));
  if (!blob.ok()) co_return Err{E(std::move(blob).error())};
  co_return Sink::decode(*blob);
}

// The segments under one index root, in manifest order, into a Sink. Up
// to `reads_at_once` children are read and decoded
// at once, each in a task of its own (so decoding runs on several workers,
// beside the reads still in flight); their parts go to the sink here in
// manifest order, the first failure in that order ending the walk. The
// tasks hold the storage, and are cancelled if this walk ends early (an
// error, or its own cancellation, which unwinds it at the join).
template <class Sink>
asio::awaitable<Result<Sink, typename Sink::Error>> async_walk_index(SharedPeerStorage storage, BlobId root,
                                                                     std::size_t reads_at_once) {
  using E = typename Sink::Error;
  using Fetch = tolvek_runtime::TaskHandle<Result<typename Sink::Part, E>>;
  auto blob = co_await fetch_blob(storage, root);
  if (!blob.ok()) co_return Err{E(std::move(blob).error())};
  Sink sink;
  auto children = index_children(*blob, sink);
  if (!children.ok()) co_return Err{std::move(children).error()};

  auto* runtime = tolvek_runtime::AsyncRuntime::current();
  PendingFetches<Fetch> pending;
  std::size_t next = 0;
  for (std::size_t done = 0; done < children->size(); ++done) {
    while (next < children->size() && pending.size() < std::max<std::size_t>(reads_at_once, 1)) {
      pending.push_back(runtime->spawn(fetch_part<Sink>(storage, (*children)[next++])));
    }
    auto fetched = co_await pending.front().join_async();
    pending.pop_front();
    // Only the runtime, shutting down, cancels a read this walk still awaits.
    if (!fetched.ok()) co_return Err{E(task_failed(fetched.error()))};
    if (!fetched->ok()) co_return Err{std::move(*fetched).error()};
    sink.add(std::move(*fetched).value());
  }
  co_return std::move(sink);
}

}  // namespace

asio::awaitable<Result<std::optional<tolvek_db::Db>, SnapshotError>> async_load_current_snapshot(
    SharedPeerStorage storage, std::string database, std::size_t reads_at_once) {
  std::string root_name = tolvek_store::db_root_name(database);
  auto root_bytes = co_await storage->async_get_peer_root(std::move(root_name));
  if (!root_bytes.ok()) co_return Err{SnapshotError(std::move(root_bytes).error())};
  auto root = snapshot_root(*root_bytes, database);
  if (!root.ok()) co_return Err{std::move(root).error()};
  if (!*root) co_return NoSnapshot();
  std::string meta_name = tolvek_store::meta_root_name(database);
  auto meta_bytes = co_await storage->async_get_peer_root(std::move(meta_name));
  if (!meta_bytes.ok()) co_return Err{SnapshotError(std::move(meta_bytes).error())};
  auto meta = snapshot_metadata(*meta_bytes, database);
  if (!meta.ok()) co_return Err{std::move(meta).error()};
  BlobId index_root = (*(*root)->index_roots)[0];
  auto sink = co_await async_walk_index<DatomSink>(storage, std::move(index_root), reads_at_once);
  if (!sink.ok()) co_return Err{std::move(sink).error()};
  co_return build_snapshot(**root, std::move(meta).value(), std::move(sink->datoms));
}

asio::awaitable<Result<std::vector<Bytes>, StoreError>> async_load_index_keys(SharedPeerStorage storage,
                                                                              BlobId root,
                                                                              std::size_t reads_at_once) {
  auto sink = co_await async_walk_index<KeySink>(std::move(storage), std::move(root), reads_at_once);
  if (!sink.ok()) co_return Err{std::move(sink).error()};
  co_return std::move(sink->keys);
}

}  // namespace tolvek_peer::segment
