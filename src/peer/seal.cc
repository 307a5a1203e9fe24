#include "peer/seal.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "db/protect.h"
#include "forms/txforms.h"

namespace tolvek_peer::seal {
namespace {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_core::KeywordInterner;
using tolvek_core::Result;
using tolvek_db::ClassKeys;
using tolvek_db::Db;
using tolvek_query::Edn;
using tolvek_query::EdnPair;
namespace txforms = tolvek_forms::txforms;

constexpr size_t kEntityPosition = 1;
constexpr size_t kAttributePosition = 2;

// The elements of an operation form that hold values: first..last.
struct ValuePositions {
  size_t first;
  size_t last;
};

// :db/add and :db/retract seal element 3, :db/cas elements 3 and 4; other
// operations are not matched.
std::optional<ValuePositions> value_positions(const tolvek_core::Keyword& op) {
  if (op.namespace_ != "db") return std::nullopt;
  if (op.name == "add" || op.name == "retract") return ValuePositions{3, 3};
  if (op.name == "cas") return ValuePositions{3, 4};
  return std::nullopt;
}

// The attribute a keyword or a non-negative long names, when it is one the
// database protects.
std::optional<EntityId> protected_attribute(const Db& db, const Edn& a) {
  std::optional<EntityId> attr;
  if (a.is(Edn::Kind::Keyword)) {
    attr = db.idents().entid(a.keyword_value());
  } else if (a.is(Edn::Kind::Long) && a.long_value() >= 0) {
    attr = EntityId(static_cast<uint64_t>(a.long_value()));
  }
  if (!attr || !db.schema().is_protected(*attr)) return std::nullopt;
  return attr;
}

// The attribute position of an operation form: as protected_attribute, or a
// lookup ref the local database value resolves (such as
// [:db/ident :person/ssn]). Anything that does not resolve is left alone.
std::optional<EntityId> protected_operation_attribute(const Db& db, const Edn& a) {
  if (!a.is(Edn::Kind::Vector)) return protected_attribute(db, a);
  auto ref = txforms::entity_ref(db, a);
  if (!ref.ok()) return std::nullopt;
  const auto* lookup = std::get_if<txforms::LookupRef>(&*ref);
  if (lookup == nullptr) return std::nullopt;
  const std::optional<EntityId> attr = db.lookup(lookup->attr, lookup->value);
  if (!attr || !db.schema().is_protected(*attr)) return std::nullopt;
  return attr;
}

// The protected attribute of a lookup ref [b v] in an entity position.
std::optional<EntityId> protected_lookup_ref(const Db& db, const Edn& e) {
  if (!e.is(Edn::Kind::Vector) || e.items().size() != 2) return std::nullopt;
  return protected_attribute(db, e.items()[0]);
}

// A lookup ref on a protected attribute with its value sealed.
Result<Edn, PeerError> seal_lookup_ref(const Db& db, const ClassKeys& keys, KeywordInterner& interner,
                                       EntityId attr, const Edn& e) {
  TOLVEK_TRY(Edn sealed, seal_one(db, keys, interner, attr, e.items()[1]));
  return Edn::Vector({e.items()[0], std::move(sealed)});
}

bool is_db_id(const Edn& key) {
  return key.is(Edn::Kind::Keyword) && key.keyword_value().namespace_ == "db" &&
         key.keyword_value().name == "id";
}

bool holds_map(const Edn& v) {
  for (const Edn& item : v.items())
    if (item.is(Edn::Kind::Map)) return true;
  return false;
}

// One entity map being rewritten: its entries, the entry in progress and,
// while that entry's value is a vector holding entity maps, the vector's
// elements and the element in progress.
struct MapFrame {
  std::vector<EdnPair> pairs;
  size_t next = 0;
  bool in_vector = false;
  std::vector<Edn> items;
  size_t item = 0;

  explicit MapFrame(const Edn& map) : pairs(map.pairs().begin(), map.pairs().end()) {}
};

// Rewrites one entry of an entity map: the lookup ref of :db/id, the value
// of a protected attribute, or nothing. Answers false, leaving the entry as
// it is, when its value must be descended into: a map, or a vector holding
// maps, under an unprotected key.
Result<bool, PeerError> seal_entry(const Db& db, const ClassKeys& keys, KeywordInterner& interner,
                                   EdnPair& entry) {
  auto& [key, value] = entry;
  if (is_db_id(key)) {
    if (auto attr = protected_lookup_ref(db, value)) {
      TOLVEK_TRY(value, seal_lookup_ref(db, keys, interner, *attr, value));
    }
    return true;
  }
  const std::optional<EntityId> attr = protected_attribute(db, key);
  if (!attr) return !(value.is(Edn::Kind::Map) || (value.is(Edn::Kind::Vector) && holds_map(value)));
  if (value.is(Edn::Kind::Vector)) {
    std::vector<Edn> items;
    items.reserve(value.items().size());
    for (const Edn& item : value.items()) {
      TOLVEK_TRY(Edn sealed, seal_one(db, keys, interner, *attr, item));
      items.push_back(std::move(sealed));
    }
    value = Edn::Vector(std::move(items));
  } else {
    TOLVEK_TRY(value, seal_one(db, keys, interner, *attr, value));
  }
  return true;
}

}  // namespace

Result<Edn, PeerError> map_form(const Db& db, const ClassKeys& keys, KeywordInterner& interner,
                                const Edn& map) {
  // Nested entity maps are walked with an explicit stack, so their depth
  // costs heap, never call stack.
  std::vector<MapFrame> stack;
  stack.emplace_back(map);
  for (;;) {
    MapFrame& top = stack.back();
    if (top.in_vector) {
      while (top.item < top.items.size() && !top.items[top.item].is(Edn::Kind::Map)) ++top.item;
      if (top.item < top.items.size()) {
        const Edn child = top.items[top.item];
        stack.emplace_back(child);
        continue;
      }
      top.pairs[top.next].second = Edn::Vector(std::move(top.items));
      top.items.clear();
      top.in_vector = false;
      ++top.next;
      continue;
    }
    if (top.next == top.pairs.size()) {
      Edn done = Edn::Map(std::move(top.pairs));
      stack.pop_back();
      if (stack.empty()) return done;
      MapFrame& parent = stack.back();
      if (parent.in_vector) {
        parent.items[parent.item++] = std::move(done);
      } else {
        parent.pairs[parent.next++].second = std::move(done);
      }
      continue;
    }
    EdnPair& entry = top.pairs[top.next];
    TOLVEK_TRY(const bool sealed, seal_entry(db, keys, interner, entry));
    if (sealed) {
      ++top.next;
    } else if (entry.second.is(Edn::Kind::Map)) {
      const Edn child = entry.second;
      stack.emplace_back(child);
    } else {
      top.items.assign(entry.second.items().begin(), entry.second.items().end());
      top.item = 0;
      top.in_vector = true;
    }
  }
}

Result<std::vector<Edn>, PeerError> seal_forms(const Db& db, const ClassKeys& keys, std::vector<Edn> forms) {
  if (db.schema().protections().empty()) return forms;
  // Keywords met in sealed values are interned into a copy, never into the
  // interner the database value shares.
  KeywordInterner interner = db.interner();
  for (Edn& form : forms) {
    if (form.is(Edn::Kind::Vector) || form.is(Edn::Kind::List)) {
      TOLVEK_TRY(form, list_form(db, keys, interner, form));
    } else if (form.is(Edn::Kind::Map)) {
      TOLVEK_TRY(form, map_form(db, keys, interner, form));
    }
  }
  return forms;
}

Result<Edn, PeerError> list_form(const Db& db, const ClassKeys& keys, KeywordInterner& interner,
                                 const Edn& form) {
  const auto elements = form.items();
  if (elements.empty() || !elements[0].is(Edn::Kind::Keyword)) return form;
  const auto positions = value_positions(elements[0].keyword_value());
  if (!positions) return form;

  const std::optional<EntityId> entity_attr =
      elements.size() > kEntityPosition ? protected_lookup_ref(db, elements[kEntityPosition]) : std::nullopt;
  const std::optional<EntityId> attr = elements.size() > kAttributePosition
                                           ? protected_operation_attribute(db, elements[kAttributePosition])
                                           : std::nullopt;
  if (!entity_attr && !attr) return form;

  std::vector<Edn> out(elements.begin(), elements.end());
  if (entity_attr) {
    TOLVEK_TRY(out[kEntityPosition], seal_lookup_ref(db, keys, interner, *entity_attr, out[kEntityPosition]));
  }
  if (attr) {
    for (size_t position = positions->first; position <= positions->last && position < out.size();
         ++position) {
      TOLVEK_TRY(out[position], seal_one(db, keys, interner, *attr, out[position]));
    }
  }
  return form.is(Edn::Kind::List) ? Edn::List(std::move(out)) : Edn::Vector(std::move(out));
}

Result<Edn, PeerError> seal_one(const Db& db, const ClassKeys& keys, KeywordInterner& interner, EntityId attr,
                                const Edn& value) {
  if (value.is(Edn::Kind::Tagged) && value.tag() == txforms::kSealedTag) return value;
  auto typed = txforms::tx_value(db, interner, attr, value);
  if (!typed.ok()) return Err{PeerError::tx_form(std::move(typed).error())};
  auto sealed = tolvek_db::protect::seal_value(db.schema(), keys, attr, *typed, interner);
  if (!sealed.ok()) {
    const tolvek_db::ProtectError& error = sealed.error();
    if (error.kind() == tolvek_db::ProtectError::Kind::NoKey) return Err{PeerError::no_key(error.class_id())};
    return Err{PeerError::protect(error)};
  }
  return txforms::sealed_to_edn(*sealed);
}

}  // namespace tolvek_peer::seal
