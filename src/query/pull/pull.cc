#include "query/pull/pull.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/datom.h"
#include "db/indexes.h"
#include "query/edn_names.h"
#include "query/hydrate.h"

namespace tolvek_query::pull {
namespace {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_core::Keyword;
using tolvek_core::Value;
using PatternRef = std::shared_ptr<const PullPattern>;

// The visible (attribute, value) pairs of one entity, in EAVT order, so
// sorted by attribute id.
using EntityDatoms = std::vector<std::pair<EntityId, Value>>;

const Edn& db_id_key() {
  static const Edn key = Edn::Keyword(Keyword("db", "id"));
  return key;
}

Edn id_map(EntityId id) { return Edn::Map({{db_id_key(), boundary::entity_to_edn(id)}}); }

// The pattern a component attribute without sub-selection pulls with.
const PatternRef& component_pattern() {
  static const PatternRef pattern = [] {
    PullPattern p;
    p.wildcard = true;
    p.db_id = true;
    return std::make_shared<const PullPattern>(std::move(p));
  }();
  return pattern;
}

// A value of an entry that a nested pull still has to render.
struct Nested {
  EntityId id;
  PatternRef pattern;
  // Forward references: an id already on the path renders as {:db/id id};
  // otherwise the id is on the path while it is pulled. Reverse references
  // ignore the path.
  bool uses_path = true;
};

struct Item {
  Edn value;                     // the rendered value, once known
  std::optional<Nested> nested;  // set while the value waits for a nested pull
};

// An entry whose values are being rendered.
struct PendingEntry {
  Edn key;
  bool many = false;  // a vector of the items, else the one item
  std::vector<Item> items;
  size_t next = 0;  // the first item not yet rendered
};

// One entity whose pull is in progress.
struct Frame {
  EntityId e;
  PatternRef pattern;
  bool on_path = false;  // this frame put e on the path and takes it off
  EntityDatoms datoms;
  // Evaluated before the pattern's specs; owned by the walker's cache.
  std::vector<const PullSpec*> wildcard_specs;
  size_t next_spec = 0;
  std::vector<EdnPair> entries;
  std::optional<PendingEntry> pending;

  size_t spec_count() const { return wildcard_specs.size() + pattern->specs.size(); }
  const PullSpec& spec(size_t i) const {
    return i < wildcard_specs.size() ? *wildcard_specs[i] : pattern->specs[i - wildcard_specs.size()];
  }
};

QueryError too_deep() {
  return QueryError::Unsupported("pull nested deeper than " + std::to_string(kMaxPullDepth) + " entities");
}

QueryError too_many() {
  return QueryError::Unsupported("pull expanded more than " + std::to_string(kMaxPullEntities) + " entities");
}

QueryError reverse_recursion() { return QueryError::Parse("recursion is not supported on reverse refs"); }

Edn entry_key(const PullSpec& spec) { return spec.as ? *spec.as : Edn::Keyword(spec.attr.key); }

// Entries sorted by key; of equal keys the first collected stays.
Edn finish_entries(std::vector<EdnPair> entries) {
  if (entries.empty()) return Edn::Nil();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const EdnPair& a, const EdnPair& b) { return a.first < b.first; });
  auto last = std::unique(entries.begin(), entries.end(),
                          [](const EdnPair& a, const EdnPair& b) { return a.first == b.first; });
  entries.erase(last, entries.end());
  return Edn::Map(std::move(entries));
}

// The pattern recursion continues with: the enclosing pattern, with every
// depth-limited spec of the same attribute and direction one level lower.
PatternRef recursion_pattern(const PatternRef& enclosing, const PullSpec& spec) {
  auto same = [&](const PullSpec& s) {
    return s.attr.reverse == spec.attr.reverse && s.attr.id == spec.attr.id &&
           s.sub.kind == SubSelect::Kind::Depth;
  };
  if (std::none_of(enclosing->specs.begin(), enclosing->specs.end(), same)) return enclosing;
  PullPattern copy = *enclosing;
  for (PullSpec& s : copy.specs) {
    if (same(s) && s.sub.levels > 0) --s.sub.levels;
  }
  return std::make_shared<const PullPattern>(std::move(copy));
}

class Walker {
 public:
  Walker(const tolvek_db::Db& db, const tolvek_db::Hydrator* hydrator, PathSet& path, RunBudget budget)
      : db_(db), hydrator_(hydrator), path_(path), budget_(budget) {}

  QResult<Edn> run(const PatternRef& pattern, EntityId e) {
    auto result = walk(pattern, e);
    if (!result.ok()) {
      // Leave the caller's path as it was.
      for (const Frame& f : stack_) {
        if (f.on_path) path_.erase(f.e);
      }
      stack_.clear();
    }
    return result;
  }

 private:
  QResult<Edn> walk(const PatternRef& pattern, EntityId e) {
    TOLVEK_CHECK(push(e, pattern, false));
    std::optional<Edn> child;  // the result of the frame just finished
    for (;;) {
      Frame& f = stack_.back();
      if (f.pending) {
        PendingEntry& p = *f.pending;
        if (child) {
          p.items[p.next].value = std::move(*child);
          p.items[p.next].nested.reset();
          ++p.next;
          child.reset();
        }
        bool descended = false;
        for (; p.next < p.items.size(); ++p.next) {
          Item& item = p.items[p.next];
          if (!item.nested) continue;
          if (item.nested->uses_path && path_.contains(item.nested->id)) {
            item.value = id_map(item.nested->id);
            item.nested.reset();
            continue;
          }
          const Nested n = *item.nested;  // push invalidates f
          TOLVEK_CHECK(push(n.id, n.pattern, n.uses_path));
          descended = true;
          break;
        }
        if (descended) continue;
        f.entries.emplace_back(std::move(p.key), render_items(p));
        f.pending.reset();
      }
      if (f.next_spec < f.spec_count()) {
        const size_t i = f.next_spec++;
        TOLVEK_TRY(f.pending, pull_spec(f, f.spec(i)));
        continue;
      }
      Edn out = finish_entries(std::move(f.entries));
      if (f.on_path) path_.erase(f.e);
      stack_.pop_back();
      if (stack_.empty()) return out;
      child = std::move(out);
    }
  }

  static Edn render_items(PendingEntry& p) {
    if (!p.many) return std::move(p.items.front().value);
    std::vector<Edn> values;
    values.reserve(p.items.size());
    for (Item& item : p.items) values.push_back(std::move(item.value));
    return Edn::Vector(std::move(values));
  }

  // Starts the pull of `e`: gathers its datoms and its first entries.
  QResult<void> push(EntityId e, const PatternRef& pattern, bool add_to_path) {
    if (stack_.size() >= kMaxPullDepth) return Err{too_deep()};
    if (expanded_ >= kMaxPullEntities) return Err{too_many()};
    ++expanded_;
    if (add_to_path) path_.insert(e);
    stack_.emplace_back();
    Frame& f = stack_.back();
    f.e = e;
    f.pattern = pattern;
    f.on_path = add_to_path;
    const std::string prefix = tolvek_db::key_prefix(tolvek_core::Index::Eavt, e, std::nullopt, nullptr);
    for (auto entry : db_.datoms_prefix(tolvek_core::Index::Eavt, prefix)) {
      TOLVEK_CHECK(budget_.charge());
      const tolvek_core::Datom& d = *entry.value;
      TOLVEK_TRY(auto seen, hydrate(db_, hydrator_, d.a, d.e, d.v));
      if (seen) f.datoms.emplace_back(d.a, std::move(*seen));
    }
    if (pattern->wildcard || pattern->db_id) f.entries.emplace_back(db_id_key(), boundary::entity_to_edn(e));
    if (pattern->wildcard) add_wildcard_specs(f);
    return {};
  }

  void add_wildcard_specs(Frame& f) {
    std::set<EntityId> explicit_attrs;
    for (const PullSpec& s : f.pattern->specs) {
      if (!s.attr.reverse) explicit_attrs.insert(s.attr.id);
    }
    std::optional<EntityId> previous;
    for (const auto& [a, v] : f.datoms) {
      if (a == previous) continue;
      previous = a;
      if (explicit_attrs.contains(a)) continue;
      if (const PullSpec* spec = wildcard_spec(a)) f.wildcard_specs.push_back(spec);
    }
  }

  // The plain forward spec the wildcard uses for `a`, keyed by its ident;
  // null when `a` has no ident. Made once per pull and attribute.
  const PullSpec* wildcard_spec(EntityId a) {
    auto [it, inserted] = wildcard_cache_.try_emplace(a);
    if (inserted) {
      if (const Keyword* ident = db_.idents().ident(a)) {
        PullSpec spec;
        spec.attr = PullAttr{false, a, *ident};
        it->second = std::move(spec);
      }
    }
    return it->second ? &*it->second : nullptr;
  }

  QResult<std::optional<PendingEntry>> pull_spec(const Frame& f, const PullSpec& spec) const {
    return spec.attr.reverse ? eval_reverse(f, spec) : eval_forward(f, spec);
  }

  static std::optional<PendingEntry> default_entry(const PullSpec& spec) {
    if (!spec.default_) return std::nullopt;
    PendingEntry p;
    p.key = entry_key(spec);
    p.items.push_back(Item{*spec.default_, std::nullopt});
    return p;
  }

  QResult<std::optional<PendingEntry>> eval_forward(const Frame& f, const PullSpec& spec) const {
    const tolvek_core::Attribute* attr = db_.schema().get(spec.attr.id);
    const bool ref_typed = attr != nullptr && attr->value_type == tolvek_core::ValueType::Ref;
    const bool many = attr == nullptr || attr->cardinality == tolvek_core::Cardinality::Many;
    const bool component = attr != nullptr && attr->is_component;

    auto by_attr = [](const std::pair<EntityId, Value>& d, EntityId a) { return d.first < a; };
    auto first = std::lower_bound(f.datoms.begin(), f.datoms.end(), spec.attr.id, by_attr);
    size_t count = 0;
    while (first + static_cast<std::ptrdiff_t>(count) != f.datoms.end() &&
           first[static_cast<std::ptrdiff_t>(count)].first == spec.attr.id)
      ++count;
    count = static_cast<size_t>(std::min<uint64_t>(count, spec.limit.cap()));
    if (!many) count = std::min<size_t>(count, 1);
    if (count == 0) return default_entry(spec);

    PendingEntry p;
    p.key = entry_key(spec);
    p.many = many;
    p.items.reserve(count);
    PatternRef recursion;  // made once, for the first reference that needs it
    for (size_t i = 0; i < count; ++i) {
      const Value& v = first[static_cast<std::ptrdiff_t>(i)].second;
      if (!ref_typed || v.kind() != Value::Kind::Ref) {
        p.items.push_back(Item{boundary::value_to_edn(db_, v, nullptr), std::nullopt});
        continue;
      }
      p.items.push_back(render_ref(f, spec, v.as_ref(), component, recursion));
    }
    return std::optional<PendingEntry>(std::move(p));
  }

  static Item render_ref(const Frame& f, const PullSpec& spec, EntityId id, bool component,
                         PatternRef& recursion) {
    switch (spec.sub.kind) {
      case SubSelect::Kind::Plain:
        if (!component) return Item{id_map(id), std::nullopt};
        return Item{Edn(), Nested{id, component_pattern(), true}};
      case SubSelect::Kind::Pattern:
        return Item{Edn(), Nested{id, spec.sub.pattern, true}};
      case SubSelect::Kind::Depth:
        if (spec.sub.levels == 0) return Item{id_map(id), std::nullopt};
        [[fallthrough]];
      case SubSelect::Kind::Unbounded:
        if (!recursion) recursion = recursion_pattern(f.pattern, spec);
        return Item{Edn(), Nested{id, recursion, true}};
    }
    return Item{id_map(id), std::nullopt};  // unreachable: every kind is handled above
  }

  QResult<std::optional<PendingEntry>> eval_reverse(const Frame& f, const PullSpec& spec) const {
    const tolvek_core::Attribute* attr = db_.schema().get(spec.attr.id);
    const bool component = attr != nullptr && attr->is_component;
    // One referrer more than the limit keeps is enough to tell "none" from
    // "limited away".
    const uint64_t cap = spec.limit.cap();
    TOLVEK_TRY(std::vector<EntityId> referrers,
               reverse_refs(db_, spec.attr.id, f.e,
                            cap == std::numeric_limits<uint64_t>::max() ? cap : cap + 1, budget_));
    if (referrers.empty()) return default_entry(spec);
    if (referrers.size() > cap) referrers.resize(static_cast<size_t>(cap));
    if (component && referrers.empty()) return default_entry(spec);
    if (component) referrers.resize(1);

    PendingEntry p;
    p.key = entry_key(spec);
    p.many = !component;
    p.items.reserve(referrers.size());
    for (EntityId r : referrers) {
      switch (spec.sub.kind) {
        case SubSelect::Kind::Plain:
          p.items.push_back(Item{id_map(r), std::nullopt});
          break;
        case SubSelect::Kind::Pattern:
          p.items.push_back(Item{Edn(), Nested{r, spec.sub.pattern, false}});
          break;
        case SubSelect::Kind::Depth:
        case SubSelect::Kind::Unbounded:
          return Err{reverse_recursion()};
      }
    }
    return std::optional<PendingEntry>(std::move(p));
  }

  const tolvek_db::Db& db_;
  const tolvek_db::Hydrator* hydrator_;
  PathSet& path_;
  RunBudget budget_;       // the run's; charges nothing outside a run
  uint64_t expanded_ = 0;  // entities pushed so far, the root included
  std::vector<Frame> stack_;
  // Node-based, so the specs frames point to stay where they are.
  std::unordered_map<EntityId, std::optional<PullSpec>> wildcard_cache_;
};

}  // namespace

QResult<Edn> pull_with(const tolvek_db::Db& db, const Edn& pattern, EntityId e,
                       const tolvek_db::Hydrator* hydrator, RunBudget budget) {
  TOLVEK_TRY(PullPattern parsed, parse_pattern(db, pattern));
  PathSet path{e};
  return pull_entity(db, hydrator, std::make_shared<const PullPattern>(std::move(parsed)), e, path, budget);
}

QResult<Edn> pull_entity(const tolvek_db::Db& db, const tolvek_db::Hydrator* hydrator,
                         const std::shared_ptr<const PullPattern>& pattern, EntityId e, PathSet& path,
                         RunBudget budget) {
  return Walker(db, hydrator, path, budget).run(pattern, e);
}

QResult<std::vector<EntityId>> reverse_refs(const tolvek_db::Db& db, EntityId attr, EntityId e, uint64_t max,
                                            RunBudget budget) {
  std::vector<EntityId> out;
  if (max == 0) return out;
  const Value target = Value::Ref(e);
  const std::string prefix = tolvek_db::key_prefix(tolvek_core::Index::Vaet, std::nullopt, attr, &target);
  for (auto entry : db.datoms_prefix(tolvek_core::Index::Vaet, prefix)) {
    TOLVEK_CHECK(budget.charge());
    out.push_back(entry.value->e);
    if (out.size() >= max) break;
  }
  return out;
}

}  // namespace tolvek_query::pull
