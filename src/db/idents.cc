/*
 * Fills two ordered maps together, one per lookup direction; they need not be exact inverses.
 */
#include "db/idents.h"

namespace tolvek_db {

using tolvek_core::EntityId;
using tolvek_core::Keyword;

std::optional<EntityId> Idents::entid(const Keyword& kw) const {
  auto it = by_keyword_.find(kw);
  if (it == by_keyword_.end()) return std::nullopt;
  return it->second;
}

const Keyword* Idents::ident(EntityId id) const {
  auto it = by_id_.find(id);
  // Points into the map's own node, so a later insert for this id overwrites the keyword seen
  // through it.
  return it == by_id_.end() ? nullptr : &it->second;
}

void Idents::insert(const Keyword& kw, EntityId id) {
  // After insert(k1, 5) and insert(k2, 5), ident(5) gives k2, yet entid resolves both keywords to
  // 5.
  by_id_.insert_or_assign(id, kw);
  by_keyword_.insert_or_assign(kw, id);
}

std::string Idents::debug() const {
  std::string out = "Idents { by_keyword: {";
  bool first = true;
  // Map iteration follows key order, so insertion order does not affect the text.
  for (const auto& [kw, id] : by_keyword_) {
    if (!first) out += ", ";
    first = false;
    out += kw.debug();
    out += ": ";
    out += id.debug();
  }
  out += "}, by_id: {";
  first = true;
  for (const auto& [id, kw] : by_id_) {
    if (!first) out += ", ";
    first = false;
    out += id.debug();
    out += ": ";
    out += kw.debug();
  }
  out += "} }";
  return out;
}

}  // namespace tolvek_db
