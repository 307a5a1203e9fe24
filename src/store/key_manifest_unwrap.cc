// KeyManifest::unwrap_storage_keys: the one place storage asks a keyring for
// key material.
#include <utility>

#include "crypt/crypt_error.h"
#include "store/key_manifest.h"

namespace tolvek_store {

tolvek_core::Result<StorageKeyMap, StoreError> KeyManifest::unwrap_storage_keys(
    const tolvek_crypt::Keyring& keyring, const tolvek_runtime::CancelToken& cancel) const {
  // Every key gathered here lives only in `keys`: returning early (or an
  // exception out of the keyring or the map) destroys the map, and each
  // SecretKey wipes its bytes as it goes.
  StorageKeyMap keys;
  for (const StorageKey& storage_key : storage_keys) {
    // One request at a time, in manifest order, retired keys included:
    // old blobs may still be encrypted under them.
    auto unwrapped = keyring.unwrap_key(kek, storage_key.kek_epoch, storage_key.wrapped_key, cancel);
    if (!unwrapped.ok()) {
      return tolvek_core::Err{StoreError(StoreError::KeyUnavailable{std::move(unwrapped).error()})};
    }
    // Validation rules out a repeated epoch; should a hand-built manifest
    // repeat one anyway, the later key replaces (and wipes) the earlier.
    keys.insert_or_assign(storage_key.epoch, std::move(unwrapped).value());
  }
  return keys;
}

}  // namespace tolvek_store
