// Test fixture shared by the query engine tests: a small family database.
//
//   people     Alice (70) is the parent of Bob (45) and Carol (43); Bob is
//              the parent of Dave (20) and Eve (18). Bob and Carol are each
//              other's friend (a reference cycle); Dave is his own friend.
//              Alice has a component address (Oslo), nicknames, a mood
//              keyword, a birth instant and a sealed secret.
//   tree       a component tree: Root -> Left, Right; Left -> Leaf.
//   loop       two nodes that are each other's component child (a cycle
//              through a component attribute).
//   nobody     an entity id with no datoms at all.
//
// Attribute ids start at 100 and the class id is 150, above every built-in
// attribute. The parts are returned separately (FamilyParts) so a test can
// change the schema or add datoms before building its own value with build().
//
// Everything is built fresh per call; no shared mutable state.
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
#include "core/sealed.h"
#include "core/value.h"
#include "db/database.h"
#include "db/idents.h"

namespace tolvek_query::test::family {

using tolvek_core::Cardinality;
using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Keyword;
using tolvek_core::Value;
using tolvek_core::ValueType;

// Attributes.
inline constexpr uint64_t kName = 100;      // :person/name      string, unique identity
inline constexpr uint64_t kAge = 101;       // :person/age       long
inline constexpr uint64_t kParent = 102;    // :person/parent    ref, many
inline constexpr uint64_t kFriend = 103;    // :person/friend    ref, many (cycle)
inline constexpr uint64_t kNickname = 104;  // :person/nickname  string, many
inline constexpr uint64_t kMood = 105;      // :person/mood      keyword
inline constexpr uint64_t kAddress = 106;   // :person/address   ref, component
inline constexpr uint64_t kCity = 107;      // :address/city     string
inline constexpr uint64_t kChild = 108;     // :node/child       ref, many, component
inline constexpr uint64_t kLabel = 109;     // :node/label       string
inline constexpr uint64_t kSecret = 110;    // :person/secret    string, protected by kPii
inline constexpr uint64_t kBorn = 111;      // :person/born      instant
inline constexpr uint64_t kLoose = 112;     // :person/loose     an ident without a schema entry

// The protection class of :person/secret, ident :class/pii.
inline constexpr uint64_t kPii = 150;

// Entities.
inline constexpr uint64_t kAlice = 1000;
inline constexpr uint64_t kBob = 1001;
inline constexpr uint64_t kCarol = 1002;
inline constexpr uint64_t kDave = 1003;
inline constexpr uint64_t kEve = 1004;
inline constexpr uint64_t kAliceAddress = 1100;
inline constexpr uint64_t kRoot = 1200;
inline constexpr uint64_t kLeft = 1201;
inline constexpr uint64_t kRight = 1202;
inline constexpr uint64_t kLeaf = 1203;
inline constexpr uint64_t kLoopA = 1300;
inline constexpr uint64_t kLoopB = 1301;
inline constexpr uint64_t kNobody = 1999;

// The basis of the fixture's one transaction.
inline constexpr uint64_t kBasisT = 1;
inline constexpr int64_t kAliceBorn = -1'000'000'000'000;  // an instant before 1970

struct FamilyParts {
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
  tolvek_core::KeywordInterner interner;
  std::vector<Datom> datoms;

  // Appends an assertion of the fixture's transaction.
  void add(uint64_t e, uint64_t a, Value v) {
    datoms.push_back(Datom{EntityId(e), EntityId(a), std::move(v), EntityId::tx_entity(kBasisT), true});
  }
  Value keyword(std::string_view text) { return Value::Keyword(interner.intern(Keyword::parse(text))); }
};

inline tolvek_core::Attribute family_attr(uint64_t id, ValueType type, Cardinality card = Cardinality::One,
                                          bool component = false) {
  tolvek_core::Attribute a;
  a.id = EntityId(id);
  a.value_type = type;
  a.cardinality = card;
  a.is_component = component;
  return a;
}

// The sealed stand-in stored for Alice's secret (no key can open it).
inline Value alice_secret() {
  tolvek_core::Sealed s;
  s.class_ = EntityId(kPii);
  s.epoch = 1;
  s.vtype = ValueType::Str;
  s.body = tolvek_core::SharedBytes::copy_of(std::string_view("not really ciphertext"));
  return Value::Sealed(s);
}

inline FamilyParts family_parts() {
  FamilyParts p;
  auto& s = p.schema;
  {
    auto name = family_attr(kName, ValueType::Str);
    name.unique = tolvek_core::Unique::Identity;
    s.insert(name);
  }
  s.insert(family_attr(kAge, ValueType::Long));
  s.insert(family_attr(kParent, ValueType::Ref, Cardinality::Many));
  s.insert(family_attr(kFriend, ValueType::Ref, Cardinality::Many));
  s.insert(family_attr(kNickname, ValueType::Str, Cardinality::Many));
  s.insert(family_attr(kMood, ValueType::Keyword));
  s.insert(family_attr(kAddress, ValueType::Ref, Cardinality::One, true));
  s.insert(family_attr(kCity, ValueType::Str));
  s.insert(family_attr(kChild, ValueType::Ref, Cardinality::Many, true));
  s.insert(family_attr(kLabel, ValueType::Str));
  s.insert(family_attr(kSecret, ValueType::Str));
  s.insert(family_attr(kBorn, ValueType::Instant));
  tolvek_core::ProtectionClass pii;
  pii.id = EntityId(kPii);
  pii.key_id = "pii";
  pii.current_epoch = 1;
  s.insert_class(pii);
  s.set_protection(EntityId(kSecret), tolvek_core::ProtectionTimeline{{{kBasisT, EntityId(kPii)}}});

  const std::pair<uint64_t, const char*> names[] = {
      {kName, "person/name"},         {kAge, "person/age"},
      {kParent, "person/parent"},     {kFriend, "person/friend"},
      {kNickname, "person/nickname"}, {kMood, "person/mood"},
      {kAddress, "person/address"},   {kCity, "address/city"},
      {kChild, "node/child"},         {kLabel, "node/label"},
      {kSecret, "person/secret"},     {kBorn, "person/born"},
      {kLoose, "person/loose"},       {kPii, "class/pii"}};
  for (const auto& [id, text] : names) {
    const Keyword kw = Keyword::parse(text);
    p.idents.insert(kw, EntityId(id));
    p.add(id, 10 /* :db/ident */, Value::Keyword(p.interner.intern(kw)));
  }

  const std::pair<uint64_t, std::pair<const char*, int64_t>> people[] = {{kAlice, {"Alice", 70}},
                                                                         {kBob, {"Bob", 45}},
                                                                         {kCarol, {"Carol", 43}},
                                                                         {kDave, {"Dave", 20}},
                                                                         {kEve, {"Eve", 18}}};
  for (const auto& [e, who] : people) {
    p.add(e, kName, Value::Str(who.first));
    p.add(e, kAge, Value::Long(who.second));
  }
  p.add(kBob, kParent, Value::Ref(EntityId(kAlice)));
  p.add(kCarol, kParent, Value::Ref(EntityId(kAlice)));
  p.add(kDave, kParent, Value::Ref(EntityId(kBob)));
  p.add(kEve, kParent, Value::Ref(EntityId(kBob)));
  p.add(kBob, kFriend, Value::Ref(EntityId(kCarol)));
  p.add(kCarol, kFriend, Value::Ref(EntityId(kBob)));
  p.add(kDave, kFriend, Value::Ref(EntityId(kDave)));
  p.add(kAlice, kNickname, Value::Str("Al"));
  p.add(kAlice, kNickname, Value::Str("Ally"));
  p.add(kAlice, kMood, p.keyword("mood/calm"));
  p.add(kAlice, kBorn, Value::Instant(kAliceBorn));
  p.add(kAlice, kSecret, alice_secret());
  p.add(kAlice, kAddress, Value::Ref(EntityId(kAliceAddress)));
  p.add(kAliceAddress, kCity, Value::Str("Oslo"));

  p.add(kRoot, kLabel, Value::Str("root"));
  p.add(kRoot, kChild, Value::Ref(EntityId(kLeft)));
  p.add(kRoot, kChild, Value::Ref(EntityId(kRight)));
  p.add(kLeft, kLabel, Value::Str("left"));
  p.add(kLeft, kChild, Value::Ref(EntityId(kLeaf)));
  p.add(kRight, kLabel, Value::Str("right"));
  p.add(kLeaf, kLabel, Value::Str("leaf"));

  p.add(kLoopA, kLabel, Value::Str("a"));
  p.add(kLoopA, kChild, Value::Ref(EntityId(kLoopB)));
  p.add(kLoopB, kLabel, Value::Str("b"));
  p.add(kLoopB, kChild, Value::Ref(EntityId(kLoopA)));
  return p;
}

inline tolvek_db::Db build(FamilyParts parts) {
  return tolvek_db::Db::from_current_snapshot(kBasisT, std::move(parts.schema), std::move(parts.idents),
                                              std::move(parts.interner), std::move(parts.datoms));
}

inline tolvek_db::Db family_db() { return build(family_parts()); }

}  // namespace tolvek_query::test::family
