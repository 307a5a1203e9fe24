/*
 * Turns the inner storage's ciphertext into plaintext: a blob read awaits the inner answer, then
 * open_blob checks and decrypts it without suspending. Roots pass through undecrypted.
 */
#include "peer/segment_encrypted.h"

#include <utility>

#include "crypt/blob.h"

namespace tolvek_peer {

using tolvek_core::Err;
using tolvek_store::StoreError;

asio::awaitable<PeerStorage::BlobResult> EncryptedPeerStorage::async_get_blob(tolvek_store::BlobId id) const {
  // The id is copied here, not moved, because open_blob still needs it for the digest check.
  auto stored = co_await inner_->async_get_blob(id);
  co_return open_blob(id, std::move(stored));
}

PeerStorage::BlobResult EncryptedPeerStorage::open_blob(const tolvek_store::BlobId& id,
                                                        BlobResult inner_answer) const {
  TOLVEK_TRY(auto stored, std::move(inner_answer));
  // An absent blob stays an empty optional rather than an error, and leaves before the dereference
  // below.
  if (!stored) return std::optional<tolvek_store::SharedBytes>();
  const auto bytes = stored->span();
  // The check covers the stored ciphertext, whatever the layers below did.
  if (tolvek_store::digest(bytes) != id) return Err{StoreError::DigestMismatch{id}};
  auto header = tolvek_crypt::parse_blob_header(bytes);
  if (!header.ok()) return Err{StoreError::Crypt{std::move(header).error()}};
  // The blob's own header picks the key, so blobs of different epochs stay readable together while
  // keys_ holds each epoch.
  const auto key = keys_.find(header->epoch);
  if (key == keys_.end()) return Err{StoreError::MissingKeyEpoch{header->epoch}};
  auto plain = tolvek_crypt::decrypt_blob(key->second, bytes);
  if (!plain.ok()) return Err{StoreError::Crypt{std::move(plain).error()}};
  return std::optional(tolvek_store::SharedBytes::copy_of(*plain));
}

asio::awaitable<PeerStorage::BlobResult> EncryptedPeerStorage::async_get_peer_root(std::string name) const {
  co_return co_await inner_->async_get_peer_root(std::move(name));
}

}  // namespace tolvek_peer
