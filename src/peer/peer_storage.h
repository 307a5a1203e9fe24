// PeerStorage: how a local connection reads the snapshot a transactor
// published: a blob by its id, a root by its name. Read only.
//
// Three implementations stack, outermost first: encrypted -> cached ->
// discovered (segment_encrypted.h, segment_cached.h, segment_discovered.h).
// The chains that occur are: discovered; cached over discovered; encrypted
// over discovered; encrypted over cached over discovered. The snapshot
// loader (snapshot_load.h) reads through whichever chain it is given.
//
// Results: the bytes (an immutable shared buffer the caller holds; nobody
// can change them under it), none when there is no such blob or root
// (absence is not an error), or the StoreError of the layer that failed,
// passed up unchanged by every layer above it. No layer retries.
//
// The calls are coroutines of the asynchronous runtime: they wait without
// a thread wherever the layer below can (file and network reads run on the
// runtime's blocking pool inside the stores); cancelling the awaiting task
// ends the wait at once. The storage must outlive the awaited call.
//
// Ownership: held through std::shared_ptr by the connection settings and
// by the adapters stacked on top; each adapter owns what it wraps.
// Thread-safety: every implementation allows concurrent calls from any
// thread.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "store/blob_id.h"
#include "store/bytes.h"
#include "store/store_error.h"

namespace tolvek_peer {

class PeerStorage {
 public:
  using BlobResult = tolvek_core::Result<std::optional<tolvek_store::SharedBytes>, tolvek_store::StoreError>;

  virtual ~PeerStorage() = default;

  // The blob's bytes as stored below any decrypting layer, decrypted by it.
  virtual asio::awaitable<BlobResult> async_get_blob(tolvek_store::BlobId id) const = 0;
  // The root's bytes, exactly as stored (roots are neither cached nor
  // encrypted).
  virtual asio::awaitable<BlobResult> async_get_peer_root(std::string name) const = 0;

  // True when every blob this storage answers is its bytes as stored,
  // already checked against the id (bytes that do not digest to it are a
  // DigestMismatch, never an answer), so a layer above that keeps them
  // need not hash them again. False by default.
  virtual bool verifies_blob_ids() const { return false; }
};

using SharedPeerStorage = std::shared_ptr<PeerStorage>;

}  // namespace tolvek_peer
