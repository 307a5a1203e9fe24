// Shared fixture of the protection tests: a small schema with protected
// attributes, class keys, and a scripted keyring.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "crypt/keyring.h"
#include "db/class_keys.h"

namespace tolvek_db_test {

using tolvek_core::EntityId;

inline const EntityId kName{100};      // Str, protected by kPii
inline const EntityId kAge{101};       // Long, protected by kPii
inline const EntityId kPlain{102};     // Str, never protected
inline const EntityId kNoRecord{103};  // protected by kPii, no attribute record
inline const EntityId kPii{50};
inline const EntityId kOld{49};  // kName's class before kPii

inline std::vector<std::uint8_t> key_bytes(std::uint8_t fill) { return std::vector<std::uint8_t>(32, fill); }

inline tolvek_crypt::SharedSecretKey shared_key(std::uint8_t fill) {
  return tolvek_crypt::share(tolvek_crypt::SecretKey::from_bytes(key_bytes(fill)).value());
}

inline tolvek_core::ProtectionClass make_class(EntityId id, std::string key_id, std::uint32_t epoch) {
  tolvek_core::ProtectionClass c;
  c.id = id;
  c.key_id = std::move(key_id);
  c.current_epoch = epoch;
  return c;
}

inline tolvek_core::Attribute make_attr(EntityId id, tolvek_core::ValueType t) {
  tolvek_core::Attribute a;
  a.id = id;
  a.value_type = t;
  return a;
}

inline tolvek_core::ProtectionTimeline timeline(std::vector<tolvek_core::ProtectionChange> changes) {
  return tolvek_core::ProtectionTimeline{std::move(changes)};
}

// kName: kOld from t 1, kPii from t 5. kAge, kNoRecord: kPii from t 5.
// kPii: key "pii", epoch 3. kOld: key "old", epoch 1.
inline tolvek_core::Schema base_schema() {
  tolvek_core::Schema s;
  s.insert(make_attr(kName, tolvek_core::ValueType::Str));
  s.insert(make_attr(kAge, tolvek_core::ValueType::Long));
  s.insert(make_attr(kPlain, tolvek_core::ValueType::Str));
  s.insert_class(make_class(kPii, "pii", 3));
  s.insert_class(make_class(kOld, "old", 1));
  s.set_protection(kName, timeline({{1, kOld}, {5, kPii}}));
  s.set_protection(kAge, timeline({{5, kPii}}));
  s.set_protection(kNoRecord, timeline({{5, kPii}}));
  return s;
}

// Keys for kPii at epoch 3 and kOld at epoch 1.
inline tolvek_db::ClassKeys full_keys() {
  tolvek_db::ClassKeys k;
  k.insert(kPii, 3, shared_key(0x11));
  k.insert(kOld, 1, shared_key(0x22));
  return k;
}

// A keyring scripted by key id: ids in `keys` yield a key for any epoch
// (filled with the given byte), others fail with KeyError::NoEpoch. Records
// each request as "id@epoch".
class ScriptedKeyring : public tolvek_crypt::Keyring {
 public:
  explicit ScriptedKeyring(std::map<std::string, std::uint8_t> keys) : keys_(std::move(keys)) {}

  tolvek_core::Result<tolvek_crypt::SecretKey, tolvek_crypt::KeyError> key_at(
      const tolvek_crypt::KeyId& key, std::uint32_t epoch,
      const tolvek_runtime::CancelToken&) const override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(key.display() + "@" + std::to_string(epoch));
    }
    auto it = keys_.find(key.display());
    if (it == keys_.end()) return tolvek_core::Err{tolvek_crypt::KeyError::no_epoch(key, epoch)};
    auto made = tolvek_crypt::SecretKey::from_bytes(key_bytes(it->second));
    return std::move(made).value();
  }

  tolvek_core::Result<tolvek_crypt::SecretKey, tolvek_crypt::KeyError> unwrap_key(
      const tolvek_crypt::KeyId&, std::uint32_t, std::span<const std::uint8_t>,
      const tolvek_runtime::CancelToken&) const override {
    return tolvek_core::Err{tolvek_crypt::KeyError::bad_wrapped_key()};
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::map<std::string, std::uint8_t> keys_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

}  // namespace tolvek_db_test
