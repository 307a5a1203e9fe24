#include "db/class_keys.h"

namespace tolvek_db {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_crypt::KeyError;
using tolvek_crypt::KeyId;

tolvek_core::Result<ClassKeys, KeyError> ClassKeys::resolve(
    const std::map<EntityId, tolvek_core::ProtectionClass>& classes, const tolvek_crypt::Keyring& keyring,
    const tolvek_runtime::CancelToken& cancel) {
  ClassKeys out;  // on an early return its keys are released and wiped
  for (const auto& [id, cls] : classes) {
    auto key_id = KeyId::make(cls.key_id);
    if (!key_id.ok()) return Err{std::move(key_id).error()};
    auto key = keyring.key_at(*key_id, cls.current_epoch, cancel);
    // A keyring error is not a resolution error: the class simply has no key
    // and its missing-key policy applies on reads.
    if (key.ok()) out.insert(id, cls.current_epoch, tolvek_crypt::share(std::move(key).value()));
  }
  return out;
}

const tolvek_crypt::SecretKey* ClassKeys::find(EntityId cls, std::uint32_t epoch) const {
  auto it = keys_.find(Slot{cls, epoch});
  return it == keys_.end() ? nullptr : it->second.get();
}

void ClassKeys::insert(EntityId cls, std::uint32_t epoch, tolvek_crypt::SharedSecretKey key) {
  keys_[Slot{cls, epoch}] = std::move(key);
}

}  // namespace tolvek_db
