/*
 * Folds a transaction's datoms into one final value per entity and schema attribute, then applies
 * those values to the caller's schema and ident tables. derive reduces the datoms through
 * pending_changes and walks the result twice: idents go in first, then apply_attribute_rule takes
 * the remaining pairs one at a time, reading the record back from the schema on each call so that
 * rules for one entity build on each other. A keyword the interner does not know leaves idents and
 * keyword-valued settings as they are.
 */
#include "db/schema_datoms.h"

#include <map>
#include <string>
#include <utility>

#include "db/bootstrap.h"

namespace tolvek_db::schemadatoms {

using tolvek_core::Attribute;
using tolvek_core::Cardinality;
using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Keyword;
using tolvek_core::KeywordInterner;
using tolvek_core::Unique;
using tolvek_core::Value;
using tolvek_core::ValueType;

bool is_schema_attribute(EntityId attr) {
  switch (attr.raw()) {
    case builtin::IDENT:
    case builtin::VALUE_TYPE:
    case builtin::CARDINALITY:
    case builtin::UNIQUE:
    case builtin::IS_COMPONENT:
    case builtin::INDEX:
    case builtin::NO_HISTORY:
    case builtin::DOC:
    case builtin::PROTECTION:
    case builtin::RETIRED:
      return true;
    default:
      return false;
  }
}

// Narrower than touches_naming: a :db/doc datom about an entity in partition 1 counts there but
// not here.
bool changes_schema(std::span<const Datom> datoms) {
  for (const Datom& d : datoms)
    if (is_schema_attribute(d.a) && d.e.partition() == 0) return true;
  return false;
}

bool touches_naming(std::span<const Datom> datoms) {
  for (const Datom& d : datoms)
    if (is_schema_attribute(d.a)) return true;
  return false;
}

std::optional<ValueType> value_type_of(const Keyword& kw) {
  static const std::pair<const char*, ValueType> kNames[] = {
      {"boolean", ValueType::Bool},    {"long", ValueType::Long},   {"double", ValueType::Double},
      {"instant", ValueType::Instant}, {"uuid", ValueType::Uuid},   {"keyword", ValueType::Keyword},
      {"string", ValueType::Str},      {"bytes", ValueType::Bytes}, {"ref", ValueType::Ref},
  };
  for (const auto& [name, type] : kNames)
    if (kw.name == name) return type;
  return std::nullopt;
}

namespace {

// The keyword a value names, when it is a keyword value the interner knows.
std::optional<Keyword> resolve(const KeywordInterner& interner, const std::optional<Value>& v) {
  if (!v || v->kind() != Value::Kind::Keyword) return std::nullopt;
  return interner.resolve(v->as_keyword());
}

// A retraction, a value of another kind and a plain false all read as not true, so each of them
// clears a flag.
bool is_true(const std::optional<Value>& v) { return v && v->kind() == Value::Kind::Bool && v->as_bool(); }

// The value a transaction leaves for each (entity, attribute) pair of a
// schema attribute: the last assertion unless a later datom retracted that
// very value; none when the pair ends retracted.
using Pending = std::map<std::pair<EntityId, EntityId>, std::optional<Value>>;

// Datoms must be in transaction order. Asserting A, asserting B and then retracting A leaves B,
// because the retraction does not match the held value; retracting B instead leaves none.
Pending pending_changes(std::span<const Datom> datoms) {
  Pending pending;
  for (const Datom& d : datoms) {
    if (!is_schema_attribute(d.a)) continue;
    // Creates the entry even for a lone retraction, so the pair still reaches derive, without a
    // value, and can clear a setting.
    std::optional<Value>& entry = pending[{d.e, d.a}];
    if (d.added) {
      entry = d.v;
    } else if (entry && *entry == d.v) {
      entry.reset();
    }
  }
  return pending;
}

void apply_attribute_rule(tolvek_core::Schema& schema, const KeywordInterner& interner, uint64_t t,
                          EntityId e, EntityId a, const std::optional<Value>& v) {
  const Attribute* existing = schema.get(e);
  Attribute r;
  if (existing != nullptr) {
    r = *existing;
  } else {
    r.id = e;  // the default record: cardinality One, not unique, no flags
  }
  bool rule_set_indexed = false;
  bool created = false;
  switch (a.raw()) {
    case builtin::VALUE_TYPE:
      if (auto k = resolve(interner, v)) {
        if (auto type = value_type_of(*k)) {
          r.value_type = *type;
          created = true;
        }
      }
      break;
    case builtin::CARDINALITY:
      // A retraction has no keyword to resolve, so it keeps the current cardinality; a retracted
      // unique is cleared below.
      if (auto k = resolve(interner, v)) {
        if (k->name == "many") r.cardinality = Cardinality::Many;
        if (k->name == "one") r.cardinality = Cardinality::One;
      }
      break;
    case builtin::UNIQUE:
      if (!v) {
        r.unique.reset();
      } else if (auto k = resolve(interner, v)) {
        if (k->name == "value") r.unique = Unique::Value;
        if (k->name == "identity") r.unique = Unique::Identity;
      }
      break;
    case builtin::IS_COMPONENT:
      r.is_component = is_true(v);
      break;
    case builtin::INDEX:
      // Uniqueness needs the index, so a false or retracted flag on a unique attribute still gives
      // true.
      r.indexed = is_true(v) || r.unique.has_value();
      rule_set_indexed = true;
      break;
    case builtin::NO_HISTORY:
      r.no_history = is_true(v);
      break;
    case builtin::DOC:
      if (v && v->kind() == Value::Kind::Str) {
        schema.set_doc(e, std::string(v->as_str()));
      } else {
        schema.set_doc(e, std::nullopt);
      }
      break;
    case builtin::PROTECTION: {
      std::optional<EntityId> cls;
      if (v && v->kind() == Value::Kind::Ref) cls = v->as_ref();
      tolvek_core::ProtectionTimeline timeline = schema.protection(e);
      // Adds an entry just when the class differs from the latest one: with class 5 in force,
      // asserting 5 again adds nothing, while a retraction adds {t, none}.
      const bool changed = timeline.empty() ? cls.has_value() : timeline.entries.back().class_ != cls;
      if (changed) {
        timeline.entries.push_back({t, cls});
        schema.set_protection(e, std::move(timeline));
      }
      break;
    }
    case builtin::RETIRED:
      schema.set_retired(e, is_true(v));
      break;
    default:
      break;
  }
  // A unique attribute is always indexed, unless this very datom set the flag.
  if (!rule_set_indexed && r.unique) r.indexed = true;
  // A new entity gets its record from a readable value type. Until then, other changes to r are
  // dropped, so they take effect only if their pairs follow the value type's in map order.
  if (existing != nullptr || created) schema.insert(std::move(r));
}

}  // namespace

void derive(tolvek_core::Schema& schema, Idents& idents, const KeywordInterner& interner, uint64_t t,
            std::span<const Datom> datoms) {
  const Pending pending = pending_changes(datoms);
  for (const auto& [key, v] : pending) {
    // An ident pair that ends retracted resolves to nothing here, so the entity's existing name is
    // not removed.
    if (key.second.raw() != builtin::IDENT) continue;
    if (auto kw = resolve(interner, v)) idents.insert(*kw, key.first);
  }
  for (const auto& [key, v] : pending) {
    if (key.second.raw() == builtin::IDENT) continue;
    apply_attribute_rule(schema, interner, t, key.first, key.second, v);
  }
}

}  // namespace tolvek_db::schemadatoms
