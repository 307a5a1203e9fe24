/*
 * Implements closing that works while other threads still use the handles. Readers copy a
 * reference out under a lock and work on the copy, and closing swaps the contents out and drops
 * them after unlocking. DbHandle::make links the two kinds of state by registering each new
 * database state in its peer's list, which PeerHandle::close later walks.
 */
#include "ffi/handles.h"

#include <algorithm>

namespace tolvek_ffi {

using tolvek_core::Err;

FfiResult<tolvek_client::Db> DbState::db() const {
  std::lock_guard lock(mu_);
  if (!db_) return Err{FfiError::closed()};
  return *db_;
}

void DbState::close() {
  // Released outside the lock: the backend's destructor may do real work.
  std::optional<tolvek_client::Db> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(db_);
  }
}

bool DbState::is_open() const {
  std::lock_guard lock(mu_);
  return db_.has_value();
}

FfiResult<SharedPeer> PeerState::peer() const {
  std::lock_guard lock(peer_mu_);
  if (!peer_) return Err{FfiError::closed()};
  return peer_;
}

bool PeerState::is_open() const {
  std::lock_guard lock(peer_mu_);
  return peer_ != nullptr;
}

size_t PeerState::database_entries() const {
  std::lock_guard lock(list_mu_);
  return databases_.size();
}

PeerHandle::PeerHandle(SharedPeer peer) {
  // The name is read before `peer` is moved away on the next line.
  std::string name(peer->db_name());
  state_ = std::make_shared<PeerState>(std::move(name), std::move(peer));
}

void PeerHandle::close() const {
  // One lock at a time; references are dropped after their lock is gone so
  // that a peer's or backend's destructor never runs under a handle lock.
  SharedPeer peer;
  {
    std::lock_guard lock(state_->peer_mu_);
    peer.swap(state_->peer_);
  }
  std::vector<std::weak_ptr<DbState>> databases;
  {
    std::lock_guard lock(state_->list_mu_);
    databases.swap(state_->databases_);
  }
  for (const auto& weak : databases) {
    if (auto db_state = weak.lock()) db_state->close();
  }
}

DbHandle DbHandle::make(tolvek_client::Db db, std::shared_ptr<PeerState> peer_state) {
  auto db_state = std::make_shared<DbState>(std::move(db));
  bool peer_open;
  {
    // Held from the check to the push. If the slot is still full, a concurrent close has yet to
    // take the list and will find this entry; if it is empty, the state is closed below.
    std::lock_guard list_lock(peer_state->list_mu_);
    {
      std::lock_guard peer_lock(peer_state->peer_mu_);
      peer_open = peer_state->peer_ != nullptr;
    }
    if (peer_open) {
      auto& list = peer_state->databases_;
      list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }),
                 list.end());
      list.push_back(db_state);
    }
  }
  if (!peer_open) db_state->close();
  return DbHandle(std::move(db_state), std::move(peer_state));
}

FfiResult<tolvek_client::Db> DbHandle::db() const {
  // Covers the moment when close has emptied the slot but not yet reached this handle's state.
  if (!peer_state_->is_open()) return Err{FfiError::closed()};
  return db_state_->db();
}

FfiResult<DbHandle> DbHandle::with_view(tolvek_client::ClientView view) const {
  TOLVEK_TRY(auto db, db());
  return make(db.with_view(view), peer_state_);
}

}  // namespace tolvek_ffi
