// A small in-memory database for the client backend tests: three people
// with a unique name, a double score and a friend, and values of three
// protected attributes, one per missing-key policy:
//
//   :p/hidden  class 51 (Hide,  no key)   alice "h"
//   :p/name    plain, unique identity     alice, bob, carol
//   :p/score   double                     1.0, 2.0, 2.0
//   :p/friend  ref                        alice -> bob, bob -> carol
//   :p/secret  class 50 (key present)     alice "s-alice", bob "s-bob"
//   :p/locked  class 52 (Error, no key)   carol "l"
//
// Basis 1 holds the names, scores and friends; basis 2 (instant 2000) adds
// the protected values. Every attribute is indexed (in AVET). Protected values are stored sealed, as a
// transactor stores them. The attribute ids sort :p/hidden first, so an entity's EAVT scan meets the hidden
// datom before any other.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "client/local/hydrator_source.h"
#include "core/schema.h"
#include "crypt/secret_key.h"
#include "db/class_keys.h"
#include "db/database.h"
#include "db/hydrator.h"
#include "db/protect.h"

namespace tolvek_client_test {

using tolvek_core::EntityId;
using tolvek_core::Value;
using tolvek_core::ValueType;

inline constexpr uint64_t kHidden = 100, kName = 101, kScore = 102, kFriend = 103, kSecret = 104,
                          kLocked = 105;
inline constexpr uint64_t kPii = 50, kHide = 51, kLock = 52;
inline constexpr uint64_t kAlice = 1000, kBob = 1001, kCarol = 1002;

inline tolvek_crypt::SharedSecretKey test_key(uint8_t fill) {
  return tolvek_crypt::share(tolvek_crypt::SecretKey::from_bytes(std::vector<uint8_t>(32, fill)).value());
}

// Keys of all three classes (for sealing) or of kPii alone (what readers hold).
inline tolvek_db::ClassKeys class_keys(bool all) {
  tolvek_db::ClassKeys keys;
  keys.insert(EntityId(kPii), 1, test_key(0x11));
  if (all) {
    keys.insert(EntityId(kHide), 1, test_key(0x22));
    keys.insert(EntityId(kLock), 1, test_key(0x33));
  }
  return keys;
}

inline tolvek_db::Db people_db() {
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
  auto attr = [&](uint64_t id, const char* name, ValueType type, bool unique = false) {
    tolvek_core::Attribute a;
    a.id = EntityId(id);
    a.value_type = type;
    a.indexed = true;  // every attribute in AVET
    if (unique) a.unique = tolvek_core::Unique::Identity;
    schema.insert(a);
    idents.insert(tolvek_core::Keyword::parse(name), EntityId(id));
  };
  attr(kHidden, "p/hidden", ValueType::Str);
  attr(kName, "p/name", ValueType::Str, true);
  attr(kScore, "p/score", ValueType::Double);
  attr(kFriend, "p/friend", ValueType::Ref);
  attr(kSecret, "p/secret", ValueType::Str);
  attr(kLocked, "p/locked", ValueType::Str);
  auto cls = [&](uint64_t id, tolvek_core::MissingKeyPolicy policy) {
    tolvek_core::ProtectionClass c;
    c.id = EntityId(id);
    c.key_id = "k" + std::to_string(id);
    c.on_missing_key = policy;
    c.current_epoch = 1;
    schema.insert_class(c);
  };
  cls(kPii, tolvek_core::MissingKeyPolicy::Redact);
  cls(kHide, tolvek_core::MissingKeyPolicy::Hide);
  cls(kLock, tolvek_core::MissingKeyPolicy::Error);
  auto protect = [&](uint64_t a, uint64_t c) {
    schema.set_protection(EntityId(a),
                          tolvek_core::ProtectionTimeline{{tolvek_core::ProtectionChange{0, EntityId(c)}}});
  };
  protect(kSecret, kPii);
  protect(kHidden, kHide);
  protect(kLocked, kLock);

  const tolvek_db::ClassKeys sealing = class_keys(true);
  const EntityId tx1 = EntityId::tx_entity(1), tx2 = EntityId::tx_entity(2);
  std::vector<tolvek_core::Datom> first = {
      {EntityId(kAlice), EntityId(kName), Value::Str("alice"), tx1, true},
      {EntityId(kBob), EntityId(kName), Value::Str("bob"), tx1, true},
      {EntityId(kCarol), EntityId(kName), Value::Str("carol"), tx1, true},
      {EntityId(kAlice), EntityId(kScore), Value::Double(1.0), tx1, true},
      {EntityId(kBob), EntityId(kScore), Value::Double(2.0), tx1, true},
      {EntityId(kCarol), EntityId(kScore), Value::Double(2.0), tx1, true},
      {EntityId(kAlice), EntityId(kFriend), Value::Ref(EntityId(kBob)), tx1, true},
      {EntityId(kBob), EntityId(kFriend), Value::Ref(EntityId(kCarol)), tx1, true},
  };
  auto db =
      tolvek_db::Db::from_current_snapshot(1, std::move(schema), std::move(idents), {}, std::move(first));
  auto sealed = [&](uint64_t a, const char* text) {
    auto s =
        tolvek_db::protect::seal_value(db.schema(), sealing, EntityId(a), Value::Str(text), db.interner());
    return Value::Sealed(s.value());
  };
  std::vector<tolvek_core::Datom> second = {
      {EntityId(kAlice), EntityId(kHidden), sealed(kHidden, "h"), tx2, true},
      {EntityId(kAlice), EntityId(kSecret), sealed(kSecret, "s-alice"), tx2, true},
      {EntityId(kBob), EntityId(kSecret), sealed(kSecret, "s-bob"), tx2, true},
      {EntityId(kCarol), EntityId(kLocked), sealed(kLocked, "l"), tx2, true},
  };
  return db.with_transaction_at(2, 2000, std::move(second));
}

// A hydrator source that counts its calls and can be made to fail.
class CountingHydrators final : public tolvek_client::local::HydratorSource {
 public:
  explicit CountingHydrators(std::optional<tolvek_peer::PeerError> failure = std::nullopt)
      : hydrator_(std::make_shared<const tolvek_db::Hydrator>(class_keys(false))),
        failure_(std::move(failure)) {}

  asio::awaitable<tolvek_core::Result<tolvek_client::local::SharedHydrator, tolvek_peer::PeerError>>
  async_hydrator() const override {
    ++calls_;
    if (failure_) co_return tolvek_core::Err{*failure_};
    co_return hydrator_;
  }
  int calls() const { return calls_.load(); }

 private:
  tolvek_client::local::SharedHydrator hydrator_;
  std::optional<tolvek_peer::PeerError> failure_;
  mutable std::atomic<int> calls_{0};
};

}  // namespace tolvek_client_test
