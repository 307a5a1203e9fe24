#include "db/stats_build.h"

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "db/sorted_keys.h"

namespace tolvek_db {

using tolvek_core::DatomRef;
using tolvek_core::EntityId;
using tolvek_core::Index;
using tolvek_core::Schema;

namespace {

uint64_t be64(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < s.size(); ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

constexpr size_t kWord = 8;

// Where a derivation learns whether an (attribute, value) pair still has an
// entry without counting: AVET for covered attributes, VAET for reference
// values; null for the other pairs, which the value_counts multiset tracks.
const IndexMap* pair_index(const Schema& schema, EntityId a, std::string_view value, const Indexes& maps) {
  if (avet_covered(schema, a)) return &maps[2];
  if (!value.empty() && static_cast<uint8_t>(value[0]) == tolvek_core::tag::REF) return &maps[3];
  return nullptr;
}

// ---- derive_stats, phase by phase ----

// The EAVT keys a transaction touched (in one arena), sorted, each with
// whether `after` holds it: the last datom on a key decides, as it did when
// the maps were changed, so only `before` needs probing.
struct Touched {
  uint32_t off, len;  // the key's bytes in the arena
  uint32_t order;     // position in the transaction
  bool present;
};

struct TouchedKeys {
  std::string arena;
  std::vector<Touched> keys;  // by key, then transaction order

  std::string_view key(const Touched& t) const { return std::string_view(arena).substr(t.off, t.len); }
};

TouchedKeys touched_keys(std::span<const DatomRef> datoms) {
  TouchedKeys out;
  out.arena.reserve(datoms.size() * 48);
  out.keys.reserve(datoms.size());
  for (const DatomRef& d : datoms) {
    const size_t off = out.arena.size();
    d->current_key_into(Index::Eavt, out.arena);
    out.keys.push_back({static_cast<uint32_t>(off), static_cast<uint32_t>(out.arena.size() - off),
                        static_cast<uint32_t>(out.keys.size()), d->added});
  }
  std::sort(out.keys.begin(), out.keys.end(), [&](const Touched& a, const Touched& b) {
    const int c = compare_bytes(out.key(a), out.key(b));
    return c != 0 ? c < 0 : a.order < b.order;
  });
  return out;
}

// Changes to per-attribute counts, collected as (attribute, field, +-1)
// steps and folded into the persistent map once per touched attribute at
// the end (fold_steps), so a transaction touching k attributes copies k
// paths of it and nothing else.
enum Field : uint8_t { kCount, kValues, kEntities };
struct Step {
  uint64_t attr;
  Field field;
  bool up;
};

// An EAVT entry that appeared or went away.
struct Change {
  std::string_view key;
  bool added;
  bool had_prefix[2];  // whether `before` held a key of the prefix of 2 words, of 1 word
};

// Entries that appeared or went away (a replaced datom changes no count);
// only they can change a distinct count. Counts them into the totals and
// the attributes' counts. One seek in `before` per key answers whether it
// held the key and, from the key's neighbours there, whether it held any key
// of the key's entity ‖ attribute and entity prefixes: such keys form one
// run around the key's position, so if any exists, the entry at or after
// the key or the one before it is one.
std::vector<Change> entry_changes(const TouchedKeys& touched, const IndexMap& eavt_before, PlannerStats& st,
                                  std::vector<Step>& steps) {
  const std::vector<Touched>& keys = touched.keys;
  std::vector<Change> changes;
  changes.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // Of equal keys, the last in transaction order decides.
    if (i + 1 < keys.size() && touched.key(keys[i + 1]) == touched.key(keys[i])) continue;
    const std::string_view k = touched.key(keys[i]);
    std::string_view next, prior;
    bool was = false;
    if (!eavt_before.empty()) {
      IndexMap::Iterator it = eavt_before.lower_bound(k);
      if (it != eavt_before.end()) {
        next = it.key();
        was = next == k;
      }
      if (!was) {
        --it;  // stays on the first entry when there is none before it
        if (it != eavt_before.end() && compare_bytes(it.key(), k) < 0) prior = it.key();
      }
    }
    const bool is = keys[i].present;
    if (was == is) continue;
    auto had = [&](size_t len) {
      if (was) return true;
      const std::string_view p = k.substr(0, len);
      return starts_with_bytes(next, p) || starts_with_bytes(prior, p);
    };
    changes.push_back({k, is, {had(2 * kWord), had(kWord)}});
    steps.push_back({be64(k.substr(kWord)), kCount, is});
    if (is) {
      ++st.total_datoms;
    } else {
      --st.total_datoms;
    }
  }
  return changes;
}

// The changes of one (attribute, value) pair, merged.
struct PairChange {
  std::string_view pair;
  int64_t delta;
  bool appeared, went;
};

// The changed pairs in pair order, each once.
std::vector<PairChange> pair_changes(const std::vector<Change>& changes) {
  std::vector<PairChange> pairs;
  pairs.reserve(changes.size());
  for (const Change& c : changes) pairs.push_back({c.key.substr(kWord), c.added ? 1 : -1, c.added, !c.added});
  std::sort(pairs.begin(), pairs.end(),
            [](const PairChange& x, const PairChange& y) { return compare_bytes(x.pair, y.pair) < 0; });
  // Merge the changes of each pair into its first.
  size_t merged = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (merged > 0 && pairs[merged - 1].pair == pairs[i].pair) {
      PairChange& m = pairs[merged - 1];
      m.delta += pairs[i].delta;
      m.appeared = m.appeared || pairs[i].appeared;
      m.went = m.went || pairs[i].went;
    } else {
      pairs[merged++] = pairs[i];
    }
  }
  pairs.resize(merged);
  return pairs;
}

// Distinct values, per changed (attribute, value) pair: steps for the pairs
// that appeared or went away, and the value_counts multiset after the
// changes. An entry of the pair that appeared answers `after`, and one that
// went away answers `before`, without a probe: AVET and VAET hold an entry
// for every EAVT entry of their pairs.
PMap<uint64_t> count_value_changes(const std::vector<Change>& changes, const Schema& schema,
                                   const Indexes& before, const Indexes& after, PMap<uint64_t> value_counts,
                                   std::vector<Step>& steps) {
  PMap<uint64_t>::Transient counts = std::move(value_counts).transient();
  std::string vaet_prefix;
  for (const PairChange& pc : pair_changes(changes)) {
    const std::string_view pair = pc.pair;
    const uint64_t a = be64(pair);
    const std::string_view value = pair.substr(kWord);
    bool was, is;
    if (const IndexMap* probe = pair_index(schema, EntityId(a), value, before)) {
      const IndexMap* probe_after = pair_index(schema, EntityId(a), value, after);
      // AVET keys start with the pair itself; VAET keys with value ‖ attribute.
      std::string_view prefix = pair;
      if (probe != &before[2]) {
        vaet_prefix.assign(value);
        vaet_prefix.append(pair.substr(0, kWord));
        prefix = vaet_prefix;
      }
      was = pc.went || has_prefix(*probe, prefix);
      is = pc.appeared || has_prefix(*probe_after, prefix);
    } else {
      const uint64_t* found = counts.find(pair);
      const int64_t n = found != nullptr ? static_cast<int64_t>(*found) : 0;
      const int64_t m = n + pc.delta;
      was = n > 0;
      is = m > 0;
      if (m > 0) {
        counts.insert(pair, static_cast<uint64_t>(m));
      } else if (n > 0) {
        counts.erase(pair);
      }
    }
    if (was != is) steps.push_back({a, kValues, is});
  }
  return std::move(counts).persist();
}

// Entities of an attribute, and of the whole view, that appeared or went
// away; changes are in key order, so equal prefixes are neighbours. An
// entry that appeared under a prefix answers `after` for it, and one that
// went away answers `before`; the seeks of entry_changes answer `before`
// otherwise.
void count_entity_changes(const std::vector<Change>& changes, const IndexMap& eavt_after, PlannerStats& st,
                          std::vector<Step>& steps) {
  auto probe = [&](size_t len, auto adjust) {
    const size_t which = len == 2 * kWord ? 0 : 1;
    for (size_t i = 0; i < changes.size();) {
      std::string_view p = changes[i].key.substr(0, len);
      if (p.size() < len) {
        ++i;
        continue;
      }
      bool appeared = false, went = false, had = false;
      for (; i < changes.size() && starts_with_bytes(changes[i].key, p) && changes[i].key.size() >= len;
           ++i) {
        (changes[i].added ? appeared : went) = true;
        had = had || changes[i].had_prefix[which];
      }
      const bool was = went || had, is = appeared || has_prefix(eavt_after, p);
      if (was != is) adjust(p, is);
    }
  };
  probe(2 * kWord, [&](std::string_view p, bool is) {
    steps.push_back({be64(p.substr(kWord)), kEntities, is});
  });
  probe(kWord, [&](std::string_view, bool is) {
    if (is) {
      ++st.entity_count;
    } else {
      --st.entity_count;
    }
  });
}

// The per-attribute map with the steps folded in, attribute by attribute;
// an attribute left without entries has no entry. Unsigned wrap-around of a
// step below zero cancels out within the attribute, as it did when steps
// were applied one by one.
AttrStatsMap fold_steps(std::vector<Step> steps, const Schema& schema, const AttrStatsMap& per_attr) {
  std::sort(steps.begin(), steps.end(), [](const Step& x, const Step& y) { return x.attr < y.attr; });
  AttrStatsMap::Transient attrs = per_attr.transient();
  for (size_t i = 0; i < steps.size();) {
    const uint64_t a = steps[i].attr;
    const int64_t key = AttrStatsMap::key_of(EntityId(a));
    AttrStats s;
    if (const AttrStats* found = attrs.find(key)) {
      s = *found;
    } else {
      s.protected_ = schema.is_protected(EntityId(a));
    }
    for (; i < steps.size() && steps[i].attr == a; ++i) {
      uint64_t& field = steps[i].field == kCount    ? s.count
                        : steps[i].field == kValues ? s.distinct_values
                                                    : s.distinct_entities;
      field += steps[i].up ? 1 : uint64_t(-1);
    }
    if (s.count == 0) {
      attrs.erase(key);
    } else {
      attrs.insert(key, s);
    }
  }
  return AttrStatsMap::from(std::move(attrs).persist());
}

// Protection may have changed for any attribute (a naming transaction is
// rare; this is O(n)); only entries whose flag differs are rewritten.
void refresh_protection(const Schema& schema, AttrStatsMap& per_attr) {
  std::vector<std::pair<EntityId, AttrStats>> flipped;
  for (const auto& [a, s] : per_attr)
    if (s.protected_ != schema.is_protected(a)) flipped.push_back({a, s});
  for (auto& [a, s] : flipped) {
    s.protected_ = !s.protected_;
    per_attr.set(a, s);
  }
}

}  // namespace

ViewStats compute_stats(const Indexes& maps, const Schema& schema, bool history, bool keep_counts) {
  ViewStats out;
  PlannerStats& st = out.stats;
  const IndexMap& eavt = maps[0];
  // Built in a std::map (an attribute's entries are one run of EAVT only
  // per entity) and moved into the persistent map at the end.
  std::map<uint64_t, AttrStats> per_attr;
  std::unordered_map<uint64_t, AttrStats*> by_attr;
  SortedKeys pairs;  // attribute ‖ value of every entry
  pairs.reserve(eavt.size(), 24);
  bool first = true;
  EntityId prev_e, prev_a;
  AttrStats* cur = nullptr;
  for (auto [key, d] : eavt) {
    const EntityId e = d->e, a = d->a;
    ++st.total_datoms;
    const bool new_entity = first || e != prev_e;
    if (new_entity) ++st.entity_count;
    if (first || a != prev_a || cur == nullptr) {
      auto it = by_attr.find(a.raw());
      if (it == by_attr.end()) it = by_attr.emplace(a.raw(), &per_attr[a.raw()]).first;
      cur = it->second;
    }
    if (new_entity || a != prev_a) ++cur->distinct_entities;
    ++cur->count;
    // Keys are e ‖ a ‖ value (‖ transaction word in history): the pair is
    // the bytes after the entity, minus the word.
    std::string_view pair = key.substr(kWord, key.size() - kWord - (history ? kWord : 0));
    pairs.open().append(pair.data(), pair.size());
    pairs.commit(0);
    first = false;
    prev_e = e;
    prev_a = a;
  }
  pairs.sort();
  PMap<uint64_t>::Builder counts;
  for (size_t i = 0; i < pairs.size();) {
    size_t j = i + 1;
    while (j < pairs.size() && pairs.same_key(i, j)) ++j;
    ++by_attr[pairs.rec(i).k0]->distinct_values;
    if (keep_counts) {
      const std::string_view pair = pairs.key(i);
      if (pair_index(schema, EntityId(pairs.rec(i).k0), pair.substr(kWord), maps) == nullptr)
        counts.push_back(pair, j - i);
    }
    i = j;
  }
  AttrStatsMap::Builder attrs;
  for (auto& [a, s] : per_attr) {
    s.protected_ = schema.is_protected(EntityId(a));
    attrs.push_back(AttrStatsMap::key_of(EntityId(a)), s);
  }
  st.per_attr = AttrStatsMap::from(attrs.finish());
  if (keep_counts) {
    out.value_counts = counts.finish();
    out.has_counts = true;
  }
  return out;
}

ViewStats derive_stats(const ViewStats& prev, const Indexes& before, const Indexes& after,
                       std::span<const DatomRef> datoms, const Schema& schema, bool schema_changed) {
  ViewStats out = prev;
  PlannerStats& st = out.stats;
  const TouchedKeys touched = touched_keys(datoms);
  std::vector<Step> steps;
  steps.reserve(3 * touched.keys.size());
  const std::vector<Change> changes = entry_changes(touched, before[0], st, steps);
  out.value_counts = count_value_changes(changes, schema, before, after, std::move(out.value_counts), steps);
  count_entity_changes(changes, after[0], st, steps);
  st.per_attr = fold_steps(std::move(steps), schema, st.per_attr);
  if (schema_changed) refresh_protection(schema, st.per_attr);
  return out;
}

}  // namespace tolvek_db
