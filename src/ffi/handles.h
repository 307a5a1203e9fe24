// PeerHandle and DbHandle: closable, shareable handles on a connected peer
// and on the client databases obtained from it.
//
// A PeerHandle shares one PeerState: the database name (copied once, kept
// after close), the peer slot and the list of database states made from
// it. Closing the handle empties the slot and closes every database state
// in the list; from then on the peer and every database handle made from it
// answer FfiError::closed() ("peer is closed", kind Closed). The peer
// itself goes when its last reference goes, so an operation that took the
// peer or a client database before the close runs to its end.
//
// A DbHandle is its own DbState (an optional client database) plus the
// PeerState it came from. A handle made while the peer is closed is closed
// from the start. View constructors make a new handle with the new view
// (views replace, never stack); the handle they are called on is unchanged.
//
// Locks: the peer slot, the database list and each DbState each have a
// mutex, held only to copy or take out a shared reference or to edit the
// list; never across a blocking call. The only nesting is list lock, then
// peer-slot lock, in DbHandle::make; close takes one lock at a time. So a
// database handle made while another thread closes the peer ends up closed
// in every interleaving.
//
// Ownership: handles are cheap copies sharing their states; the peer list
// holds weak references, so a dropped database state is freed at once and
// its dead entry pruned by the next DbHandle::make or by close.
// Thread-safety: every operation may run on any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/db.h"
#include "client/peer.h"
#include "ffi/error.h"

namespace tolvek_ffi {

using SharedPeer = std::shared_ptr<const tolvek_client::Peer>;

class DbState {
 public:
  explicit DbState(tolvek_client::Db db) : db_(std::move(db)) {}

  // The client database (sharing the backend), or "peer is closed".
  FfiResult<tolvek_client::Db> db() const;
  // Empties the state, releasing its reference to the backend.
  void close();
  bool is_open() const;

 private:
  mutable std::mutex mu_;
  std::optional<tolvek_client::Db> db_;
};

class PeerState {
 public:
  PeerState(std::string database_name, SharedPeer peer)
      : database_name_(std::move(database_name)), peer_(std::move(peer)) {}

  const std::string& database_name() const { return database_name_; }
  // A new reference to the peer, or "peer is closed".
  FfiResult<SharedPeer> peer() const;
  bool is_open() const;

  // Entries in the database list, dead ones included (for tests of the
  // pruning).
  size_t database_entries() const;

 private:
  friend class PeerHandle;
  friend class DbHandle;

  const std::string database_name_;
  mutable std::mutex peer_mu_;
  SharedPeer peer_;
  mutable std::mutex list_mu_;
  std::vector<std::weak_ptr<DbState>> databases_;
};

class PeerHandle {
 public:
  // Asks the peer once for its name. `peer` must not be null.
  explicit PeerHandle(SharedPeer peer);

  std::string database_name() const { return state_->database_name(); }
  FfiResult<SharedPeer> peer() const { return state_->peer(); }
  // Empties the peer slot, then closes every database handle made from this
  // peer. Closing twice is harmless.
  void close() const;

  const std::shared_ptr<PeerState>& state() const { return state_; }

 private:
  std::shared_ptr<PeerState> state_;
};

class DbHandle {
 public:
  // Registers the new state with the peer; closed from the start when the
  // peer is closed.
  static DbHandle make(tolvek_client::Db db, std::shared_ptr<PeerState> peer_state);

  // The client database, or "peer is closed" when the peer or this handle
  // is closed.
  FfiResult<tolvek_client::Db> db() const;

  FfiResult<DbHandle> as_of(uint64_t t) const { return with_view(tolvek_client::ClientView::as_of(t)); }
  FfiResult<DbHandle> since(uint64_t t) const { return with_view(tolvek_client::ClientView::since(t)); }
  FfiResult<DbHandle> history() const { return with_view(tolvek_client::ClientView::history()); }
  // Milliseconds since the Unix epoch, UTC.
  FfiResult<DbHandle> as_of_instant(int64_t ms) const {
    return with_view(tolvek_client::ClientView::as_of_instant(ms));
  }
  FfiResult<DbHandle> since_instant(int64_t ms) const {
    return with_view(tolvek_client::ClientView::since_instant(ms));
  }

  std::string database_name() const { return peer_state_->database_name(); }

  const std::shared_ptr<DbState>& db_state() const { return db_state_; }
  const std::shared_ptr<PeerState>& peer_state() const { return peer_state_; }

 private:
  DbHandle(std::shared_ptr<DbState> db_state, std::shared_ptr<PeerState> peer_state)
      : db_state_(std::move(db_state)), peer_state_(std::move(peer_state)) {}
  FfiResult<DbHandle> with_view(tolvek_client::ClientView view) const;

  std::shared_ptr<DbState> db_state_;
  std::shared_ptr<PeerState> peer_state_;
};

}  // namespace tolvek_ffi
