// Schema: the attribute definitions, protection classes, protection
// timelines, attribute docs and retired attributes of a database value.
//
// Plain data ordered by entity id. Lookups are by exact id and never
// allocate. A database value that needs a changed schema copies it (a deep
// copy) and changes the copy. Not synchronized: share read-only, or guard.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/attribute.h"
#include "core/entity_id.h"
#include "core/protection.h"

namespace tolvek_core {

class Schema {
 public:
  // The attribute stored under `id`, or null.
  const Attribute* get(EntityId id) const;
  // Stores `attr` under its id, replacing whatever was there.
  void insert(Attribute attr);

  // The protection class stored under `id`, or null.
  const ProtectionClass* class_(EntityId id) const;
  void insert_class(ProtectionClass cls);

  // The attribute's timeline, or UNPROTECTED when it has none.
  const ProtectionTimeline& protection(EntityId attr) const;
  // Stores a non-empty timeline; an empty one removes the attribute's entry.
  void set_protection(EntityId attr, ProtectionTimeline timeline);
  // True when the timeline's last entry names a class.
  bool is_protected(EntityId attr) const;

  // The attribute's doc, or null.
  const std::string* doc(EntityId attr) const;
  // Stores the doc; none removes it.
  void set_doc(EntityId attr, std::optional<std::string> doc);

  bool is_retired(EntityId attr) const { return retired_.count(attr) != 0; }
  void set_retired(EntityId attr, bool retired);

  const std::map<EntityId, Attribute>& attrs() const { return attrs_; }
  const std::map<EntityId, ProtectionClass>& classes() const { return classes_; }
  const std::map<EntityId, ProtectionTimeline>& protections() const { return protection_; }
  const std::map<EntityId, std::string>& docs() const { return docs_; }
  const std::set<EntityId>& retired() const { return retired_; }

  // Schema { attrs: {..}, classes: {..}, protection: {..}, docs: {..}, retired: {..} }
  std::string debug() const;

  friend bool operator==(const Schema&, const Schema&) = default;

 private:
  std::map<EntityId, Attribute> attrs_;
  std::map<EntityId, ProtectionClass> classes_;
  std::map<EntityId, ProtectionTimeline> protection_;
  std::map<EntityId, std::string> docs_;
  std::set<EntityId> retired_;
};

}  // namespace tolvek_core
