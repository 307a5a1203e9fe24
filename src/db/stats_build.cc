#include "db/stats_build.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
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

// The key prefix of a pair (attribute ‖ value) in AVET, or in VAET (value ‖
// attribute).
std::string pair_prefix(std::string_view pair, bool avet) {
  if (avet) return std::string(pair);
  std::string out(pair.substr(kWord));
  out.append(pair.substr(0, kWord));
  return out;
}

}  // namespace

ViewStats compute_stats(const Indexes& maps, const Schema& schema, bool history, bool keep_counts) {
  ViewStats out;
  PlannerStats& st = out.stats;
  const IndexMap& eavt = maps[0];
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
      if (it == by_attr.end()) it = by_attr.emplace(a.raw(), &st.per_attr[a]).first;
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
  for (auto& [a, s] : st.per_attr) s.protected_ = schema.is_protected(a);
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
  // The EAVT keys the transaction touched, each with whether `after` holds
  // it: the last datom on a key decides, as it did when the maps were
  // changed, so only `before` needs probing.
  struct Touched {
    std::string key;
    bool present;
  };
  std::vector<Touched> keys;
  keys.reserve(datoms.size());
  for (const DatomRef& d : datoms) {
    keys.push_back({std::string(), d->added});
    d->current_key_into(Index::Eavt, keys.back().key);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Touched& a, const Touched& b) { return compare_bytes(a.key, b.key) < 0; });
  // Of equal keys, keep the last in transaction order.
  size_t kept = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i + 1 < keys.size() && keys[i + 1].key == keys[i].key) continue;
    if (kept != i) keys[kept] = std::move(keys[i]);
    ++kept;
  }
  keys.resize(kept);

  auto entry = [&](uint64_t a) -> AttrStats& {
    auto [it, fresh] = st.per_attr.try_emplace(EntityId(a));
    if (fresh) it->second.protected_ = schema.is_protected(EntityId(a));
    return it->second;
  };

  // Entries that appeared or went away (a replaced datom changes no count);
  // only they can change a distinct count.
  struct Change {
    std::string_view key;
    bool added;
  };
  std::vector<Change> changes;
  for (const Touched& t : keys) {
    const std::string& k = t.key;
    const bool was = before[0].contains(k), is = t.present;
    if (was == is) continue;
    changes.push_back({k, is});
    AttrStats& s = entry(be64(std::string_view(k).substr(kWord)));
    if (is) {
      ++s.count;
      ++st.total_datoms;
    } else {
      --s.count;
      --st.total_datoms;
    }
  }

  // Distinct values, per changed (attribute, value) pair.
  std::map<std::string_view, int64_t,
           decltype([](std::string_view a, std::string_view b) { return compare_bytes(a, b) < 0; })>
      pairs;
  for (const Change& c : changes) pairs[c.key.substr(kWord)] += c.added ? 1 : -1;
  PMap<uint64_t>::Transient counts = std::move(out.value_counts).transient();
  for (const auto& [pair, delta] : pairs) {
    const uint64_t a = be64(pair);
    const std::string_view value = pair.substr(kWord);
    bool was, is;
    if (const IndexMap* probe = pair_index(schema, EntityId(a), value, before)) {
      const IndexMap* probe_after = pair_index(schema, EntityId(a), value, after);
      const std::string prefix = pair_prefix(pair, probe == &before[2]);
      was = has_prefix(*probe, prefix);
      is = has_prefix(*probe_after, prefix);
    } else {
      const uint64_t* found = counts.find(pair);
      const int64_t n = found != nullptr ? static_cast<int64_t>(*found) : 0;
      const int64_t m = n + delta;
      was = n > 0;
      is = m > 0;
      if (m > 0) {
        counts.insert(pair, static_cast<uint64_t>(m));
      } else if (n > 0) {
        counts.erase(pair);
      }
    }
    if (was != is) {
      AttrStats& s = entry(a);
      if (is) {
        ++s.distinct_values;
      } else {
        --s.distinct_values;
      }
    }
  }
  out.value_counts = std::move(counts).persist();

  // Entities of an attribute, and of the whole view, that appeared or went
  // away; changes are in key order, so equal prefixes are neighbours. An
  // entry that appeared under a prefix answers `after` for it, and one that
  // went away answers `before`, without a probe.
  auto probe = [&](size_t len, auto adjust) {
    for (size_t i = 0; i < changes.size();) {
      std::string_view p = changes[i].key.substr(0, len);
      if (p.size() < len) {
        ++i;
        continue;
      }
      bool appeared = false, went = false;
      for (; i < changes.size() && starts_with_bytes(changes[i].key, p) && changes[i].key.size() >= len; ++i)
        (changes[i].added ? appeared : went) = true;
      const bool was = went || has_prefix(before[0], p), is = appeared || has_prefix(after[0], p);
      if (was != is) adjust(p, is);
    }
  };
  probe(2 * kWord, [&](std::string_view p, bool is) {
    AttrStats& s = entry(be64(p.substr(kWord)));
    if (is) {
      ++s.distinct_entities;
    } else {
      --s.distinct_entities;
    }
  });
  probe(kWord, [&](std::string_view, bool is) {
    if (is) {
      ++st.entity_count;
    } else {
      --st.entity_count;
    }
  });
  std::erase_if(st.per_attr, [](const auto& kv) { return kv.second.count == 0; });
  if (schema_changed)
    for (auto& [a, s] : st.per_attr) s.protected_ = schema.is_protected(a);
  return out;
}

}  // namespace tolvek_db
