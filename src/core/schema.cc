/*
 * Keeps five containers ordered by entity id and prints them as one debug line. Lookups hand out
 * pointers or references into the maps; they survive the insertion of other entries but not the
 * removal of their own entry or the end of the Schema. The setters do not check one container
 * against another, so a timeline may name a class that is not stored here.
 */
#include "core/schema.h"

#include "core/debug_quote.h"

namespace tolvek_core {

namespace {

template <class Map, class Fn>
void append_map(std::string& out, const Map& m, Fn value_debug) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += k.debug();
    out += ": ";
    out += value_debug(v);
  }
  out += '}';
}

}  // namespace

const Attribute* Schema::get(EntityId id) const {
  auto it = attrs_.find(id);
  return it == attrs_.end() ? nullptr : &it->second;
}

void Schema::insert(Attribute attr) {
  // The key is copied out first so that it does not depend on `attr` once that is moved from.
  const EntityId id = attr.id;
  attrs_.insert_or_assign(id, std::move(attr));
}

const ProtectionClass* Schema::class_(EntityId id) const {
  auto it = classes_.find(id);
  return it == classes_.end() ? nullptr : &it->second;
}

void Schema::insert_class(ProtectionClass cls) {
  const EntityId id = cls.id;
  classes_.insert_or_assign(id, std::move(cls));
}

const ProtectionTimeline& Schema::protection(EntityId attr) const {
  auto it = protection_.find(attr);
  // Both arms are const lvalues of one type, so the result refers to the stored timeline or to the
  // global, not to a temporary.
  return it == protection_.end() ? UNPROTECTED : it->second;
}

void Schema::set_protection(EntityId attr, ProtectionTimeline timeline) {
  // Erasing keeps a cleared attribute identical to one never protected, which the defaulted
  // operator== and debug() rely on.
  if (timeline.empty()) {
    protection_.erase(attr);
  } else {
    protection_.insert_or_assign(attr, std::move(timeline));
  }
}

// Only the last entry counts: [(5, class 7), (9, none)] gives false.
bool Schema::is_protected(EntityId attr) const { return protection(attr).current_class().has_value(); }

const std::string* Schema::doc(EntityId attr) const {
  auto it = docs_.find(attr);
  return it == docs_.end() ? nullptr : &it->second;
}

void Schema::set_doc(EntityId attr, std::optional<std::string> doc) {
  // An empty string is still a doc and is stored; only nullopt removes the entry.
  if (doc) {
    docs_.insert_or_assign(attr, std::move(*doc));
  } else {
    docs_.erase(attr);
  }
}

void Schema::set_retired(EntityId attr, bool retired) {
  if (retired) {
    retired_.insert(attr);
  } else {
    retired_.erase(attr);
  }
}

std::string Schema::debug() const {
  std::string out = "Schema { attrs: ";
  append_map(out, attrs_, [](const Attribute& a) { return a.debug(); });
  out += ", classes: ";
  append_map(out, classes_, [](const ProtectionClass& c) { return c.debug(); });
  out += ", protection: ";
  append_map(out, protection_, [](const ProtectionTimeline& t) { return t.debug(); });
  out += ", docs: ";
  append_map(out, docs_, [](const std::string& d) { return debug_quote(d); });
  out += ", retired: {";
  bool first = true;
  // A set has no mapped values, so append_map, which unpacks key and value pairs, cannot print it.
  for (EntityId id : retired_) {
    if (!first) out += ", ";
    first = false;
    out += id.debug();
  }
  out += "} }";
  return out;
}

}  // namespace tolvek_core
