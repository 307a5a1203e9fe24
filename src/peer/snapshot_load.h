// Loading the snapshot a transactor published to storage, so that a
// connection starts from that state rather than replaying every
// transaction from basis 0. The connection awaits, in this order:
//
//   auto storage = co_await segment::async_open_encrypted_storage(
//       config.storage, config.database, config.keyring);
//   auto snapshot = co_await segment::async_load_current_snapshot(
//       *storage, config.database);
//
// and wraps a failure of either in PeerError::Snapshot (a StoreError of the
// first travels as SnapshotError::Store) before any endpoint is tried.
//
// Roots read: "keys:<db>" (the key manifest), "db:<db>" (the root record),
// "meta:<db>" (schema and keyword naming). Blobs read: the EAVT index root
// and, when it is an index manifest, each child segment. Each segment's
// keys are decoded straight into the value's shared datoms (no copy of a
// key is kept), so the memory a load holds is the datoms plus the segments
// in flight; nothing is written; no step retries; a failure returns nothing
// partial. Texts of the failures are those of SnapshotError and StoreError.
//
// The loads are coroutines of the asynchronous runtime reading through the
// storage's awaitable calls; the key unwrap runs on the runtime's blocking
// pool (a keyring may wait). The index load reads and decodes up to
// `reads_at_once` segments at once (kSegmentReadsAtOnce unless told), as
// tasks of their own on the workers, and joins them in manifest order; the
// first failure in that order is the one returned. Cancelling the
// awaiting task ends the load at once, the reads still in flight (and a
// keyring's unwrap, through its flag) being cancelled; the loads share the
// storage (and keep it alive) with those reads. They hold no locks and
// share nothing between calls; the storage given is only read. Results are owned by the caller.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "crypt/keyring.h"
#include "db/database.h"
#include "peer/peer_storage.h"
#include "peer/snapshot_error.h"
#include "store/blob_id.h"
#include "store/bytes.h"
#include "store/store_error.h"

namespace tolvek_peer::segment {

// The newest storage format (root record header) this build reads.
inline constexpr std::uint32_t kSupportedStorageFormat = 4;

// How many segments of one index a load reads at once by default: reading ahead overlaps the store's reads
// and verification with the decoding of the segments before them.
inline constexpr std::size_t kSegmentReadsAtOnce = 8;

// The storage to read the database through: `storage` itself when there is
// no key manifest or it lists no storage keys; else an EncryptedPeerStorage
// over it with every storage key unwrapped through `keyring`.
// Errors: the root read's; the manifest decoder's; StoreError::NoStorageKey
// (database, the manifest's KEK) when keys are listed and `keyring` is
// null; StoreError::KeyUnavailable when the keyring refuses a key.
asio::awaitable<tolvek_core::Result<SharedPeerStorage, tolvek_store::StoreError>>
async_open_encrypted_storage(SharedPeerStorage storage, std::string database,
                             tolvek_crypt::SharedKeyring keyring);

// The published current state of `database` at the root record's basis t,
// with the snapshot's schema, idents and keyword interner; none when there
// is no root record, or it names no index roots (the metadata root is then
// not read). Root formats 0 to kSupportedStorageFormat are read.
// `reads_at_once` below 1 counts as 1.
asio::awaitable<tolvek_core::Result<std::optional<tolvek_db::Db>, SnapshotError>> async_load_current_snapshot(
    SharedPeerStorage storage, std::string database, std::size_t reads_at_once = kSegmentReadsAtOnce);

// The index keys under one index root, in manifest order and, within a
// segment, in segment order. The root blob is either one segment or an
// index manifest whose children are all read as segments (one level).
// A missing root or child is StoreError::MissingBlob with its id.
asio::awaitable<tolvek_core::Result<std::vector<tolvek_store::Bytes>, tolvek_store::StoreError>>
async_load_index_keys(SharedPeerStorage storage, tolvek_store::BlobId root,
                      std::size_t reads_at_once = kSegmentReadsAtOnce);

}  // namespace tolvek_peer::segment
