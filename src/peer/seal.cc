#include "peer/seal.h"

#include <algorithm>
#include <optional>
#include <utility>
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
using tolvek_edn::Edn;
using tolvek_edn::EdnPair;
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

// The entity a keyword (an ident), a non-negative long or #eid n names.
std::optional<EntityId> named_directly(const Db& db, const Edn& a) {
  if (a.is(Edn::Kind::Keyword)) return db.idents().entid(a.keyword_value());
  const Edn* number = &a;
  if (a.is(Edn::Kind::Tagged)) {
    if (a.tag() != "eid") return std::nullopt;
    number = &a.inner();
  }
  if (number->is(Edn::Kind::Long) && number->long_value() >= 0)
    return EntityId(static_cast<uint64_t>(number->long_value()));
  return std::nullopt;
}

// The attribute `a` names, wherever a form names one (the attribute of an
// operation form, the key of an entity map, the attribute of a lookup ref):
// as named_directly, or by a lookup ref [b v] whose b is named directly and
// which the local database value resolves (such as [:db/ident :person/ssn]).
// Every way of naming an attribute must reach it here, or its values would
// pass unsealed. None when the local value cannot tell.
std::optional<EntityId> named_attribute(const Db& db, const Edn& a) {
  if (!a.is(Edn::Kind::Vector)) return named_directly(db, a);
  if (a.items().size() != 2) return std::nullopt;
  const std::optional<EntityId> b = named_directly(db, a.items()[0]);
  if (!b) return std::nullopt;
  auto ref = txforms::lookup_ref_on(db, *b, a);
  if (!ref.ok()) return std::nullopt;
  return db.lookup(ref->attr, ref->value);
}

std::optional<EntityId> only_protected(const Db& db, std::optional<EntityId> attr) {
  if (!attr || !db.schema().is_protected(*attr)) return std::nullopt;
  return attr;
}

// Whether the values of `attr` (none: the local database value cannot tell
// which attribute is meant) may name entities, and so be lookup refs. Only
// an attribute the local schema knows with another value type is excluded:
// a keyword or long names attributes that the same transaction may define.
bool names_entities(const Db& db, std::optional<EntityId> attr) {
  if (!attr) return true;
  const tolvek_core::Attribute* known = db.schema().get(*attr);
  return known == nullptr || known->value_type == tolvek_core::ValueType::Ref;
}

// The protected attribute of a lookup ref [b v] in a place that names an
// entity.
std::optional<EntityId> protected_lookup_ref(const Db& db, const Edn& e) {
  if (!e.is(Edn::Kind::Vector) || e.items().size() != 2) return std::nullopt;
  return only_protected(db, named_attribute(db, e.items()[0]));
}

// A lookup ref on a protected attribute with its value sealed.
Result<Edn, PeerError> seal_lookup_ref(const Db& db, const ClassKeys& keys, KeywordInterner& interner,
                                       EntityId attr, const Edn& e) {
  TOLVEK_TRY(Edn sealed, seal_one(db, keys, interner, attr, e.items()[1]));
  return Edn::Vector({e.items()[0], std::move(sealed)});
}

// `e` with its value sealed when it is a lookup ref on a protected
// attribute; anything else comes back as it is.
Result<Edn, PeerError> seal_entity(const Db& db, const ClassKeys& keys, KeywordInterner& interner,
                                   const Edn& e) {
  if (auto attr = protected_lookup_ref(db, e)) return seal_lookup_ref(db, keys, interner, *attr, e);
  return e;
}

bool is_db_id(const Edn& key) {
  return key.is(Edn::Kind::Keyword) && key.keyword_value().namespace_ == "db" &&
         key.keyword_value().name == "id";
}

bool is_collection(const Edn& v) {
  return v.is(Edn::Kind::Vector) || v.is(Edn::Kind::List) || v.is(Edn::Kind::Set);
}

// Whether an element of a collection value must be rewritten: an entity
// map, or (when the collection's values name entities) a lookup ref on a
// protected attribute.
bool needs_sealing(const Db& db, const Edn& item, bool entities) {
  return item.is(Edn::Kind::Map) || (entities && protected_lookup_ref(db, item));
}

bool holds_any_to_seal(const Db& db, const Edn& v, bool entities) {
  for (const Edn& item : v.items())
    if (needs_sealing(db, item, entities)) return true;
  return false;
}

// A collection of the given kind; a set is sorted and deduplicated again,
// since sealing changes its elements.
Edn collection_of(Edn::Kind kind, std::vector<Edn> items) {
  if (kind == Edn::Kind::List) return Edn::List(std::move(items));
  if (kind == Edn::Kind::Set) {
    std::stable_sort(items.begin(), items.end(), [](const Edn& a, const Edn& b) { return a.cmp(b) < 0; });
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return Edn::Set(std::move(items));
  }
  return Edn::Vector(std::move(items));
}

// One entity map being rewritten: its entries, the entry in progress and,
// while that entry's value is a collection holding entity maps or lookup
// refs to seal, the collection's kind, elements and the element in progress.
struct MapFrame {
  std::vector<EdnPair> pairs;
  size_t next = 0;
  bool in_collection = false;
  Edn::Kind collection = Edn::Kind::Vector;
  bool entities = false;  // the collection's lookup refs are sealed
  std::vector<Edn> items;
  size_t item = 0;

  explicit MapFrame(const Edn& map) : pairs(map.pairs().begin(), map.pairs().end()) {}
};

// What becomes of one entry of an entity map.
enum class Entry {
  Done,      // rewritten in place, or left as it is
  Map,       // its value is an entity map to descend into
  Maps,      // its value is a collection holding entity maps
  Entities,  // its value is a collection of entities: entity maps and
             // lookup refs, some to rewrite
};

// Rewrites one entry of an entity map: the lookup ref of :db/id, the value
// of a protected attribute, a lookup ref naming an entity, or nothing.
// Answers how the entry's value must be descended into otherwise.
Result<Entry, PeerError> seal_entry(const Db& db, const ClassKeys& keys, KeywordInterner& interner,
                                    EdnPair& entry) {
  auto& [key, value] = entry;
  if (is_db_id(key)) {
    TOLVEK_TRY(value, seal_entity(db, keys, interner, value));
    return Entry::Done;
  }
  const std::optional<EntityId> named = named_attribute(db, key);
  if (const std::optional<EntityId> attr = only_protected(db, named)) {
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
    return Entry::Done;
  }
  const bool entities = names_entities(db, named);
  if (value.is(Edn::Kind::Map)) return Entry::Map;
  if (entities && protected_lookup_ref(db, value)) {
    TOLVEK_TRY(value, seal_entity(db, keys, interner, value));
    return Entry::Done;
  }
  if (is_collection(value) && holds_any_to_seal(db, value, entities))
    return entities ? Entry::Entities : Entry::Maps;
  return Entry::Done;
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
    if (top.in_collection) {
      while (top.item < top.items.size() && !top.items[top.item].is(Edn::Kind::Map)) {
        if (top.entities) {
          TOLVEK_TRY(top.items[top.item], seal_entity(db, keys, interner, top.items[top.item]));
        }
        ++top.item;
      }
      if (top.item < top.items.size()) {
        const Edn child = top.items[top.item];
        stack.emplace_back(child);
        continue;
      }
      top.pairs[top.next].second = collection_of(top.collection, std::move(top.items));
      top.items.clear();
      top.in_collection = false;
      ++top.next;
      continue;
    }
    if (top.next == top.pairs.size()) {
      Edn done = Edn::Map(std::move(top.pairs));
      stack.pop_back();
      if (stack.empty()) return done;
      MapFrame& parent = stack.back();
      if (parent.in_collection) {
        parent.items[parent.item++] = std::move(done);
      } else {
        parent.pairs[parent.next++].second = std::move(done);
      }
      continue;
    }
    EdnPair& entry = top.pairs[top.next];
    TOLVEK_TRY(const Entry next, seal_entry(db, keys, interner, entry));
    if (next == Entry::Done) {
      ++top.next;
    } else if (next == Entry::Map) {
      const Edn child = entry.second;
      stack.emplace_back(child);
    } else {
      top.collection = entry.second.kind();
      top.entities = next == Entry::Entities;
      top.items.assign(entry.second.items().begin(), entry.second.items().end());
      top.item = 0;
      top.in_collection = true;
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

  const std::optional<EntityId> named =
      elements.size() > kAttributePosition ? named_attribute(db, elements[kAttributePosition]) : std::nullopt;
  const std::optional<EntityId> attr = only_protected(db, named);
  // The values of an unprotected attribute that names entities may be
  // lookup refs on protected attributes, as the entity may.
  const bool entities = !attr && names_entities(db, named);

  // The elements are copied once the first one changes.
  std::vector<Edn> out;
  auto replace = [&](size_t position, Edn sealed) {
    if (out.empty()) out.assign(elements.begin(), elements.end());
    out[position] = std::move(sealed);
  };
  if (elements.size() > kEntityPosition) {
    if (auto ref_attr = protected_lookup_ref(db, elements[kEntityPosition])) {
      TOLVEK_TRY(Edn sealed, seal_lookup_ref(db, keys, interner, *ref_attr, elements[kEntityPosition]));
      replace(kEntityPosition, std::move(sealed));
    }
  }
  for (size_t position = positions->first; position <= positions->last && position < elements.size();
       ++position) {
    if (attr) {
      TOLVEK_TRY(Edn sealed, seal_one(db, keys, interner, *attr, elements[position]));
      replace(position, std::move(sealed));
    } else if (auto ref_attr = entities ? protected_lookup_ref(db, elements[position]) : std::nullopt) {
      TOLVEK_TRY(Edn sealed, seal_lookup_ref(db, keys, interner, *ref_attr, elements[position]));
      replace(position, std::move(sealed));
    }
  }
  if (out.empty()) return form;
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
