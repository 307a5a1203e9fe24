// Idents: the two-way table between ident keywords and entity ids of one
// database value (:db/ident assertions plus the built-in idents).
//
// The table only grows: insert adds or overwrites entries and nothing is ever
// removed, so a retracted ident keeps naming its entity. A database value
// holds its table behind a shared pointer and replaces it as a whole when a
// transaction names something; a table is never changed once shared.
//
// Ownership: plain value; copying copies both maps. Thread safety: none of
// its own; share read-only (const) across threads.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/entity_id.h"
#include "core/keyword.h"

namespace tolvek_db {

class Idents {
 public:
  // The entity id stored for kw, or none.
  std::optional<tolvek_core::EntityId> entid(const tolvek_core::Keyword& kw) const;
  // The keyword stored for id, or null. Valid until the next insert.
  const tolvek_core::Keyword* ident(tolvek_core::EntityId id) const;

  // Stores id -> kw and kw -> id, each replacing what was stored under the
  // same key. An older keyword of id stays in by_keyword (it still names id),
  // and an older id of kw stays in by_id.
  void insert(const tolvek_core::Keyword& kw, tolvek_core::EntityId id);

  const std::map<tolvek_core::Keyword, tolvek_core::EntityId>& by_keyword() const { return by_keyword_; }
  const std::map<tolvek_core::EntityId, tolvek_core::Keyword>& by_id() const { return by_id_; }

  // Idents { by_keyword: {..}, by_id: {..} }
  std::string debug() const;

  friend bool operator==(const Idents&, const Idents&) = default;

 private:
  std::map<tolvek_core::Keyword, tolvek_core::EntityId> by_keyword_;
  std::map<tolvek_core::EntityId, tolvek_core::Keyword> by_id_;
};

}  // namespace tolvek_db
