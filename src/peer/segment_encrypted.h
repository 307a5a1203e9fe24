// EncryptedPeerStorage: opens every blob of an encrypted database. Roots
// pass through unchanged.
//
// A blob read, in this order: the inner storage's answer (an error or none
// is returned as it is); the stored bytes are hashed and compared with the
// id (StoreError::DigestMismatch with the requested id); the encrypted
// blob container's header is parsed (StoreError::Crypt; bytes without the
// container magic are refused, never passed through as plaintext); the
// header's storage-key epoch is looked up (StoreError::MissingKeyEpoch);
// the container is opened with that key (StoreError::Crypt, in practice
// "authentication failed"). Success returns the plaintext.
//
// Ownership: shares the inner storage; owns the unwrapped storage keys,
// which are wiped when the adapter is released. Immutable; any thread,
// concurrent calls allowed.
#pragma once

#include "peer/peer_storage.h"
#include "store/key_manifest.h"

namespace tolvek_peer {

class EncryptedPeerStorage final : public PeerStorage {
 public:
  // `inner` must not be null; `keys` maps storage-key epochs to keys.
  EncryptedPeerStorage(SharedPeerStorage inner, tolvek_store::StorageKeyMap keys)
      : inner_(std::move(inner)), keys_(std::move(keys)) {}

  asio::awaitable<BlobResult> async_get_blob(tolvek_store::BlobId id) const override;
  asio::awaitable<BlobResult> async_get_peer_root(std::string name) const override;

  const SharedPeerStorage& inner() const { return inner_; }

 private:
  // The checks and decryption above, applied to the inner storage's answer.
  BlobResult open_blob(const tolvek_store::BlobId& id, BlobResult inner_answer) const;

  const SharedPeerStorage inner_;
  const tolvek_store::StorageKeyMap keys_;
};

}  // namespace tolvek_peer
