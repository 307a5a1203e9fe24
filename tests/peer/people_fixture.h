// A small people database with protected attributes, and the class keys a
// test keyring gives for it, for the sealing tests.
//
//   :person/ssn      string, unique identity, protected by :class/pii
//   :person/age      long, protected by :class/pii
//   :person/name     string
//   :person/friend   ref, many
//   :person/address  ref, component
//   :address/secret  string, protected by :class/pii
//   :person/mood     keyword, protected by :class/pii
//   :person/vault    string, protected by :class/vault (no key in the keyring)
//   :person/scoped   string, protected by :class/scoped (entity scope)
//   :person/alias    string, many, protected by :class/pii
//   :person/tag      keyword, many
//
// :class/pii has key "pii" at epoch 2; :class/scoped key "pii" at epoch 1;
// :class/vault key "vault" at epoch 1. The keyring knows only "pii".
// Ann (entity 1000) has the ssn kAnnSsn, stored sealed as the transactor
// stores it.
//
// Built fresh per call; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/attribute.h"
#include "core/datom.h"
#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/protection.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/class_keys.h"
#include "db/database.h"
#include "db/idents.h"
#include "db/protect.h"
#include "db/protect_fixture.h"
#include "runtime/cancel.h"

namespace tolvek_peer_test {

using tolvek_core::Cardinality;
using tolvek_core::EntityId;
using tolvek_core::ValueType;

inline constexpr uint64_t kSsn = 200;
inline constexpr uint64_t kAge = 201;
inline constexpr uint64_t kName = 202;
inline constexpr uint64_t kFriend = 203;
inline constexpr uint64_t kAddress = 204;
inline constexpr uint64_t kSecret = 205;
inline constexpr uint64_t kMood = 206;
inline constexpr uint64_t kVault = 207;
inline constexpr uint64_t kScoped = 208;
inline constexpr uint64_t kAlias = 209;
inline constexpr uint64_t kTag = 210;
inline constexpr uint64_t kPii = 300;
inline constexpr uint64_t kVaultClass = 301;
inline constexpr uint64_t kScopedClass = 302;
inline constexpr uint64_t kAnn = 1000;
inline constexpr const char* kAnnSsn = "123-45-6789";

inline tolvek_core::Attribute person_attr(uint64_t id, ValueType type, Cardinality card = Cardinality::One) {
  tolvek_core::Attribute a;
  a.id = EntityId(id);
  a.value_type = type;
  a.cardinality = card;
  return a;
}

inline tolvek_core::ProtectionClass person_class(uint64_t id, const char* key, uint32_t epoch) {
  tolvek_core::ProtectionClass c;
  c.id = EntityId(id);
  c.key_id = key;
  c.current_epoch = epoch;
  return c;
}

// The schema; `protect` false leaves out every class and protection.
inline tolvek_core::Schema people_schema(bool protect) {
  tolvek_core::Schema s;
  auto ssn = person_attr(kSsn, ValueType::Str);
  ssn.unique = tolvek_core::Unique::Identity;
  s.insert(ssn);
  s.insert(person_attr(kAge, ValueType::Long));
  s.insert(person_attr(kName, ValueType::Str));
  s.insert(person_attr(kFriend, ValueType::Ref, Cardinality::Many));
  auto address = person_attr(kAddress, ValueType::Ref);
  address.is_component = true;
  s.insert(address);
  s.insert(person_attr(kSecret, ValueType::Str));
  s.insert(person_attr(kMood, ValueType::Keyword));
  s.insert(person_attr(kVault, ValueType::Str));
  s.insert(person_attr(kScoped, ValueType::Str));
  s.insert(person_attr(kAlias, ValueType::Str, Cardinality::Many));
  s.insert(person_attr(kTag, ValueType::Keyword, Cardinality::Many));
  if (!protect) return s;
  s.insert_class(person_class(kPii, "pii", 2));
  s.insert_class(person_class(kVaultClass, "vault", 1));
  auto scoped = person_class(kScopedClass, "pii", 1);
  scoped.scope = tolvek_core::ProtectionScope::Entity;
  s.insert_class(scoped);
  auto by = [](uint64_t cls) { return tolvek_core::ProtectionTimeline{{{1, EntityId(cls)}}}; };
  for (uint64_t a : {kSsn, kAge, kSecret, kMood, kAlias}) s.set_protection(EntityId(a), by(kPii));
  s.set_protection(EntityId(kVault), by(kVaultClass));
  s.set_protection(EntityId(kScoped), by(kScopedClass));
  return s;
}

// The class keys of the test keyring (which knows the key "pii" only).
inline tolvek_db::ClassKeys people_keys(const tolvek_core::Schema& schema) {
  tolvek_db_test::ScriptedKeyring keyring({{"pii", 0x5a}});
  return tolvek_db::ClassKeys::resolve(schema.classes(), keyring, tolvek_runtime::CancelToken()).value();
}

inline tolvek_db::Db people_db(bool protect = true) {
  tolvek_core::Schema schema = people_schema(protect);
  tolvek_db::Idents idents;
  tolvek_core::KeywordInterner interner;
  std::vector<tolvek_core::Datom> datoms;
  auto add = [&](uint64_t e, uint64_t a, tolvek_core::Value v) {
    datoms.push_back(
        tolvek_core::Datom{EntityId(e), EntityId(a), std::move(v), EntityId::tx_entity(1), true});
  };
  const std::pair<uint64_t, const char*> names[] = {
      {kSsn, "person/ssn"},         {kAge, "person/age"},          {kName, "person/name"},
      {kFriend, "person/friend"},   {kAddress, "person/address"},  {kSecret, "address/secret"},
      {kMood, "person/mood"},       {kVault, "person/vault"},      {kScoped, "person/scoped"},
      {kAlias, "person/alias"},     {kTag, "person/tag"},          {kPii, "class/pii"},
      {kVaultClass, "class/vault"}, {kScopedClass, "class/scoped"}};
  for (const auto& [id, text] : names) {
    const auto kw = tolvek_core::Keyword::parse(text);
    idents.insert(kw, EntityId(id));
    add(id, 10 /* :db/ident */, tolvek_core::Value::Keyword(interner.intern(kw)));
  }
  tolvek_core::Value ssn = tolvek_core::Value::Str(kAnnSsn);
  if (protect) {
    auto sealed = tolvek_db::protect::seal_value(schema, people_keys(schema), EntityId(kSsn), ssn, interner);
    ssn = tolvek_core::Value::Sealed(sealed.value());
  }
  add(kAnn, kSsn, ssn);
  add(kAnn, kName, tolvek_core::Value::Str("Ann"));
  return tolvek_db::Db::from_current_snapshot(1, std::move(schema), std::move(idents), std::move(interner),
                                              std::move(datoms));
}

}  // namespace tolvek_peer_test
