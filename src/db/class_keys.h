// ClassKeys: the keys a hydrator and the sealing of transaction forms use,
// one shared SecretKey per protection class under (class id, epoch), ordered
// by class id and then epoch. `resolve` fills it from a keyring with the key
// of each class's current epoch.
//
// Ownership: holds shared references to its keys; the last holder of a key
// wipes it. Copies share the keys.
// Thread safety: immutable once resolved; safe to read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "core/entity_id.h"
#include "core/protection.h"
#include "core/result.h"
#include "crypt/crypt_error.h"
#include "crypt/keyring.h"
#include "crypt/secret_key.h"
#include "runtime/cancel.h"

namespace tolvek_db {

class ClassKeys {
 public:
  using Slot = std::pair<tolvek_core::EntityId, std::uint32_t>;  // (class, epoch)

  ClassKeys() = default;

  // Visits `classes` in ascending id order and asks `keyring` for the key of
  // each class's current epoch, one call at a time. A class whose key_id is
  // empty fails the whole resolution with KeyError::EmptyKeyId (the keys
  // gathered so far are released, and so wiped); a keyring error only leaves
  // that class without a key.
  static tolvek_core::Result<ClassKeys, tolvek_crypt::KeyError> resolve(
      const std::map<tolvek_core::EntityId, tolvek_core::ProtectionClass>& classes,
      const tolvek_crypt::Keyring& keyring, const tolvek_runtime::CancelToken& cancel);

  // The key of `cls` at `epoch`, or null.
  const tolvek_crypt::SecretKey* find(tolvek_core::EntityId cls, std::uint32_t epoch) const;
  // Stores `key` under (cls, epoch), replacing any key there.
  void insert(tolvek_core::EntityId cls, std::uint32_t epoch, tolvek_crypt::SharedSecretKey key);

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  const std::map<Slot, tolvek_crypt::SharedSecretKey>& entries() const { return keys_; }

 private:
  std::map<Slot, tolvek_crypt::SharedSecretKey> keys_;
};

}  // namespace tolvek_db
