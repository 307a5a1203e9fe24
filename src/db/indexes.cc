/*
 * Keeps the four maps in step with datoms and builds the prefixes that select runs of their keys.
 * insert_datom makes a new map version per index it touches, while apply_datoms runs a batch
 * through transients and also handles retractions. Both ask avet_covered what AVET holds, so the
 * maps fit only the schema they were filled under; index_inputs_changed tells when another schema
 * would alter the contents.
 */
#include "db/indexes.h"

#include "core/encoding.h"

namespace tolvek_db {

using tolvek_core::DatomRef;
using tolvek_core::EntityId;
using tolvek_core::Index;
using tolvek_core::Schema;
using tolvek_core::Value;

std::string key_prefix(Index index, std::optional<EntityId> e, std::optional<EntityId> a, const Value* v) {
  std::string out;
  auto put_e = [&] { e->encode_into(out); };
  auto put_a = [&] { a->encode_into(out); };
  auto put_v = [&] { v->encode_into(out); };
  // Each case tests a component before its lambda dereferences it. Avet with a and e but no v
  // gives a's encoding alone, since e's bytes would stand where the value belongs.
  switch (index) {
    case Index::Eavt:
      if (!e) break;
      put_e();
      if (!a) break;
      put_a();
      if (v) put_v();
      break;
    case Index::Aevt:
      if (!a) break;
      put_a();
      if (!e) break;
      put_e();
      if (v) put_v();
      break;
    case Index::Avet:
      if (!a) break;
      put_a();
      if (!v) break;
      put_v();
      if (e) put_e();
      break;
    case Index::Vaet:
      if (!v) break;
      put_v();
      if (!a) break;
      put_a();
      if (e) put_e();
      break;
  }
  return out;
}

bool avet_covered(const Schema& schema, EntityId attr) {
  const tolvek_core::Attribute* a = schema.get(attr);
  return a != nullptr && (a->indexed || a->unique.has_value());
}

namespace {

void put(IndexMap& map, const DatomRef& d, Index index, bool with_tx, std::string& key) {
  key.clear();
  if (with_tx) {
    d->key_into(index, key);
  } else {
    d->current_key_into(index, key);
  }
  map = map.insert(key, d);
}

}  // namespace

void insert_datom(Indexes& maps, const DatomRef& d, const Schema& schema, bool with_tx) {
  std::string key;
  key.reserve(64);
  auto put_into = [&](Index index) { put(maps[index_number(index)], d, index, with_tx, key); };
  put_into(Index::Eavt);
  put_into(Index::Aevt);
  if (avet_covered(schema, d->a)) put_into(Index::Avet);
  if (d->v.kind() == Value::Kind::Ref) put_into(Index::Vaet);
}

Indexes apply_datoms(Indexes maps, std::span<const DatomRef> datoms, const Schema& schema) {
  // One batch edit per index: a transaction's changes copy each touched node
  // once instead of one root-to-leaf path per change.
  auto edit_of = [&maps](Index index) { return std::move(maps[index_number(index)]).transient(); };
  // Moving the roots out leaves empty maps behind until persist() refills them, so nodes nobody
  // else holds are edited in place. The array order must follow index_number, which picks the
  // transient below.
  std::array<IndexMap::Transient, 4> edit = {edit_of(Index::Eavt), edit_of(Index::Aevt), edit_of(Index::Avet),
                                             edit_of(Index::Vaet)};
  std::string key;
  key.reserve(64);
  for (const DatomRef& d : datoms) {
    const bool covered = avet_covered(schema, d->a);
    const bool ref = d->v.kind() == Value::Kind::Ref;
    auto change = [&](Index index) {
      IndexMap::Transient& t = edit[index_number(index)];
      key.clear();
      d->current_key_into(index, key);
      // Order decides: a triple retracted and then asserted ends up present, the reverse absent.
      if (d->added) {
        t.insert(key, d);
      } else {
        t.erase(key);
      }
    };
    change(Index::Eavt);
    change(Index::Aevt);
    if (covered) change(Index::Avet);
    if (ref) change(Index::Vaet);
  }
  for (size_t i = 0; i < 4; ++i) maps[i] = std::move(edit[i]).persist();
  return maps;
}

bool index_inputs_changed(const Schema& before, const Schema& after, std::span<const EntityId> attrs) {
  // An unknown attribute counts as unflagged, so defining one that is neither indexed, unique nor
  // no_history is no change.
  auto no_history = [](const Schema& s, EntityId a) {
    const tolvek_core::Attribute* attr = s.get(a);
    return attr != nullptr && attr->no_history;
  };
  for (EntityId a : attrs)
    if (avet_covered(before, a) != avet_covered(after, a) || no_history(before, a) != no_history(after, a))
      return true;
  return false;
}

bool has_prefix(const IndexMap& map, std::string_view prefix) {
  // Keys with the prefix sort together from its lower bound on, so testing one entry settles it;
  // an empty prefix matches any non-empty map.
  auto it = map.lower_bound(prefix);
  return it != map.end() && starts_with_bytes(it.key(), prefix);
}

}  // namespace tolvek_db
