#include "db/index_build.h"

#include <unordered_map>
#include <vector>

#include "db/sorted_keys.h"

namespace tolvek_db {

using tolvek_core::DatomRef;
using tolvek_core::EntityId;
using tolvek_core::Index;
using tolvek_core::Schema;
using tolvek_core::Value;

namespace {

// Remembers per attribute what the schema says, as the schema is a tree map
// and builds ask once per datom.
class AttrFlags {
 public:
  explicit AttrFlags(const Schema& schema) : schema_(schema) {}
  bool covered(EntityId a) { return lookup(a).covered; }
  bool no_history(EntityId a) { return lookup(a).no_history; }

 private:
  struct Flags {
    bool covered;
    bool no_history;
  };
  const Flags& lookup(EntityId a) {
    if (has_last_ && last_id_ == a) return last_;
    auto it = cache_.find(a.raw());
    if (it == cache_.end()) {
      const tolvek_core::Attribute* attr = schema_.get(a);
      Flags f{avet_covered(schema_, a), attr != nullptr && attr->no_history};
      it = cache_.emplace(a.raw(), f).first;
    }
    last_id_ = a;
    last_ = it->second;
    has_last_ = true;
    return last_;
  }
  const Schema& schema_;
  std::unordered_map<uint64_t, Flags> cache_;
  EntityId last_id_;
  Flags last_{};
  bool has_last_ = false;
};

uint64_t t_of(const DatomRef& d) { return d->tx.counter(); }

bool is_ref(const DatomRef& d) { return d->v.kind() == Value::Kind::Ref; }

constexpr size_t kKeyGuess = 32;  // typical key length, for reservations

// Builds one map from keys whose items index `datoms`; of equal keys the
// latest item wins (history keys repeat only for a datom recorded twice).
IndexMap finish_map(SortedKeys& keys, const std::vector<const DatomRef*>& datoms) {
  keys.sort();
  IndexMap::Builder b;
  for (size_t i = 0; i < keys.size(); ++i) b.push_back_or_replace(keys.key(i), *datoms[keys.rec(i).item]);
  return b.finish();
}

// AEVT, AVET and VAET from the datoms of the view, under current-state keys
// (with_tx false) or history keys.
void build_secondary(Indexes& out, const std::vector<const DatomRef*>& datoms, AttrFlags& flags,
                     bool with_tx) {
  auto build = [&](Index index, auto keep) {
    SortedKeys keys;
    keys.reserve(datoms.size(), kKeyGuess);
    for (size_t i = 0; i < datoms.size(); ++i) {
      const DatomRef& d = *datoms[i];
      if (!keep(d)) continue;
      std::string& buf = keys.open();
      if (with_tx) {
        d->key_into(index, buf);
      } else {
        d->current_key_into(index, buf);
      }
      keys.commit(i);
    }
    out[index_number(index)] = finish_map(keys, datoms);
  };
  build(Index::Aevt, [](const DatomRef&) { return true; });
  build(Index::Avet, [&](const DatomRef& d) { return flags.covered(d->a); });
  build(Index::Vaet, [](const DatomRef& d) { return is_ref(d); });
}

Indexes build_history(const DatomLog& log, const Schema& schema) {
  AttrFlags flags(schema);
  std::vector<const DatomRef*> datoms;
  datoms.reserve(log.size());
  for (const DatomRef& d : log) {
    if (flags.no_history(d->a)) continue;
    // A transaction word must fit 64 bits to be keyed; such a datom cannot
    // come from the transactor (its decoders refuse it), so it is left out
    // rather than aborting the build.
    if (!tolvek_core::tx_fits_key(d->tx)) continue;
    datoms.push_back(&d);
  }
  Indexes out;
  SortedKeys eavt;
  eavt.reserve(datoms.size(), kKeyGuess);
  for (size_t i = 0; i < datoms.size(); ++i) {
    (*datoms[i])->key_into(Index::Eavt, eavt.open());
    eavt.commit(i);
  }
  out[index_number(Index::Eavt)] = finish_map(eavt, datoms);
  build_secondary(out, datoms, flags, true);
  return out;
}

Indexes build_current(const DatomLog& log, DbView view, const Schema& schema) {
  const bool as_of = view.kind() == DbView::Kind::AsOf;
  const bool since = view.kind() == DbView::Kind::Since;
  std::vector<const DatomRef*> replay;
  replay.reserve(log.size());
  SortedKeys eavt;
  eavt.reserve(log.size(), kKeyGuess);
  for (const DatomRef& d : log) {
    if (as_of && t_of(d) > view.t()) continue;
    d->current_key_into(Index::Eavt, eavt.open());
    eavt.commit(replay.size());
    replay.push_back(&d);
  }
  eavt.sort();

  // The last datom of each run of equal keys is the triple's latest datom.
  std::vector<const DatomRef*> state;
  state.reserve(replay.size());
  IndexMap::Builder b;
  for (size_t i = 0; i < eavt.size(); ++i) {
    if (i + 1 < eavt.size() && eavt.same_key(i, i + 1)) continue;
    const DatomRef& d = *replay[eavt.rec(i).item];
    if (!d->added) continue;
    if (since && t_of(d) <= view.t()) continue;
    b.push_back(eavt.key(i), d);
    state.push_back(&d);
  }
  Indexes out;
  out[index_number(Index::Eavt)] = b.finish();
  eavt = SortedKeys();
  replay = {};
  AttrFlags flags(schema);
  build_secondary(out, state, flags, false);
  return out;
}

}  // namespace

Indexes build_indexes(const DatomLog& log, DbView view, const Schema& schema) {
  if (view.kind() == DbView::Kind::History) return build_history(log, schema);
  return build_current(log, view, schema);
}

}  // namespace tolvek_db
