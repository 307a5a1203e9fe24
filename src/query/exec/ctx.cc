/*
 * Hashes and stores the tabled answers of rule calls, and sets up the context of a query run. A
 * call is hashed from borrowed values and interned to one entry per rule and pattern; rows
 * produced for it are merged into that entry's answer set. Answer sets stay sorted by value_order
 * and free of repeats, which both the merge and the binary search rely on. Entries refer to their
 * patterns by offset into one shared buffer, and the slot table refers to entries by index, so
 * either can grow without breaking the other.
 */
#include "query/exec/ctx.h"

#include <algorithm>
#include <stdexcept>

namespace tolvek_query {

namespace {

// The shifts of h make the result depend on the order of mixing, so a pattern's argument positions
// count; unsigned wraparound is intended.
inline size_t mix(size_t h, uint64_t x) { return h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

}  // namespace

size_t value_hash(const tolvek_core::Value& v) {
  using K = tolvek_core::Value::Kind;
  const size_t h = v.index();
  switch (v.kind()) {
    case K::Bool:
      return mix(h, v.as_bool() ? 1 : 0);
    case K::Long:
      return mix(h, static_cast<uint64_t>(v.as_long()));
    case K::Instant:
      return mix(h, static_cast<uint64_t>(v.as_instant()));
    case K::Keyword:
      return mix(h, v.as_keyword());
    case K::Ref:
      return mix(h, v.as_ref().raw());
    // Hashes the contents rather than the buffer's address, so equal strings held in separate
    // buffers land in the same slot run.
    case K::Str:
    case K::Bytes:
      return mix(h, std::hash<std::string_view>()(v.buffer().view()));
    default:
      return h;
  }
}

// For a set {1, 3, 5} of width 1 and a batch 5, 2, 2: the indices sort to 2, 2, 5, the repeat
// goes, 5 is found in the set, and 2 is merged in to give {1, 2, 3, 5} with a return of 1. With
// width 0 all tuples are equal, so the set holds at most one; count is passed apart because the
// batch's size cannot show it.
size_t AnswerSet::merge(std::vector<tolvek_core::Value>& batch, size_t width, size_t count) {
  if (count == 0) return 0;
  using tolvek_core::Value;
  // Tuple order over spans of one width: element by element.
  auto order = [width](const Value* a, const Value* b) {
    for (size_t i = 0; i < width; ++i)
      if (auto c = exec::value_order(a[i], b[i]); c != 0) return c;
    return std::strong_ordering::equal;
  };
  auto batch_at = [&](uint32_t i) { return batch.data() + size_t{i} * width; };
  auto mine_at = [&](size_t i) { return values_.data() + i * width; };
  // Sorting and dropping work on 32-bit indices, so no value moves until the final merge; count
  // must fit in 32 bits.
  std::vector<uint32_t> fresh(count);
  for (size_t i = 0; i < count; ++i) fresh[i] = static_cast<uint32_t>(i);
  // Rule bodies' rows come sorted with the head variables mostly leading,
  // so a batch is often in tuple order already and only repeats go.
  bool sorted = true;
  for (size_t i = 1; i < count && sorted; ++i)
    sorted = order(batch_at(static_cast<uint32_t>(i - 1)), batch_at(static_cast<uint32_t>(i))) <= 0;
  if (!sorted)
    std::sort(fresh.begin(), fresh.end(),
              [&](uint32_t a, uint32_t b) { return order(batch_at(a), batch_at(b)) < 0; });
  // unique only removes neighbours, so it depends on the order settled above; the sorted check
  // lets equal neighbours through.
  fresh.erase(std::unique(fresh.begin(), fresh.end(),
                          [&](uint32_t a, uint32_t b) { return order(batch_at(a), batch_at(b)) == 0; }),
              fresh.end());
  // Drop the tuples the set holds: the batch is sorted, so one cursor
  // walks the set (a binary search from where the last one landed).
  size_t lo = 0;
  size_t kept = 0;
  for (uint32_t b : fresh) {
    size_t hi = count_;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (order(mine_at(mid), batch_at(b)) < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo < count_ && order(mine_at(lo), batch_at(b)) == 0) continue;
    // Compacts in place: kept never passes the read position, so no unread index is overwritten.
    fresh[kept++] = b;
  }
  fresh.resize(kept);
  // Nothing has been moved yet, so a batch without new tuples leaves both the set and the batch as
  // they were.
  if (fresh.empty()) return 0;
  // Merge the sorted runs into a new buffer.
  std::vector<Value> merged;
  merged.reserve((count_ + fresh.size()) * width);
  size_t i = 0;
  for (uint32_t b : fresh) {
    // No fresh tuple equals a stored one here, so strict order is enough. Since i only advances, a
    // stored tuple is never compared after its values were moved out.
    for (; i < count_ && order(mine_at(i), batch_at(b)) < 0; ++i)
      for (size_t k = 0; k < width; ++k) merged.push_back(std::move(mine_at(i)[k]));
    for (size_t k = 0; k < width; ++k) merged.push_back(std::move(batch_at(b)[k]));
  }
  for (; i < count_; ++i)
    for (size_t k = 0; k < width; ++k) merged.push_back(std::move(mine_at(i)[k]));
  // The old buffer goes away, so spans taken from operator[] before a merge that adds tuples are
  // no longer valid.
  values_ = std::move(merged);
  width_ = width;
  count_ += fresh.size();
  return fresh.size();
}

// A lower-bound search on one side of the hint. For {1, 3, 5}, looking up 3 with hint 0 narrows to
// indices 1 and 2, finds 3 at 1 and leaves the hint at 2, where a following lookup of 5 succeeds
// at once. A poor hint costs comparisons but never changes the answer.
bool AnswerSet::search(const tolvek_core::Value* const* tuple, size_t& hint) const {
  // Order of stored tuple i against the looked-up one.
  auto cmp = [&](size_t i) {
    const tolvek_core::Value* mine = values_.data() + i * width_;
    for (size_t k = 0; k < width_; ++k)
      if (auto c = exec::value_order(mine[k], *tuple[k]); c != 0) return c;
    return std::strong_ordering::equal;
  };
  // The tuple at the hint (when there is one) is not the one looked up:
  // search on its side.
  size_t lo = 0;
  size_t hi = count_;
  if (hint < count_) {
    if (cmp(hint) < 0) {
      lo = hint + 1;
    } else {
      hi = hint;
    }
  }
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (cmp(mid) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < count_ && cmp(lo) == 0) {
    hint = lo + 1;
    return true;
  }
  // On a miss the hint is where the tuple would be inserted, possibly count_, and the next larger
  // tuple cannot lie before it.
  hint = lo;
  return false;
}

size_t Memo::hash(const RuleGroup& rule, std::span<const tolvek_core::Value* const> pattern) {
  size_t h = std::hash<const void*>()(&rule);
  // A free argument mixes in a fixed marker, so it still counts as a position. A collision with a
  // bound value costs only a comparison, as equal() decides.
  for (const tolvek_core::Value* v : pattern) h = mix(h, v ? value_hash(*v) : 0x51ed27ULL);
  return h;
}

bool Memo::equal(const Entry& e, const RuleGroup& rule,
                 std::span<const tolvek_core::Value* const> pattern) const {
  if (e.rule != &rule || e.key_len != pattern.size()) return false;
  const std::optional<tolvek_core::Value>* mine = values_.data() + e.key_at;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Free matches only free: a call with an argument bound has its own table, apart from the call
    // that leaves it open.
    if (mine[i].has_value() != (pattern[i] != nullptr)) return false;
    if (pattern[i] && !(*mine[i] == *pattern[i])) return false;
  }
  return true;
}

// Sizes run 64, 128, 256 and so on; they must stay powers of two for the mask to reach every slot.
// Entries are distinct already, so stored hashes suffice and no patterns are compared.
void Memo::grow() {
  std::vector<uint32_t> slots(std::max<size_t>(64, slots_.size() * 2), 0);
  const size_t mask = slots.size() - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t at = entries_[i].hash & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = static_cast<uint32_t>(i + 1);
  }
  slots_ = std::move(slots);
}

Memo::Entry& Memo::intern(const RuleGroup& rule, std::span<const tolvek_core::Value* const> pattern,
                          size_t hash) {
  // Growing before the probe keeps the slot found below valid for the insertion, and leaves empty
  // slots so that the probe ends. With 64 slots the 33rd entry triggers it, as 33 * 2 > 64.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  size_t at = hash & mask;
  for (; slots_[at] != 0; at = (at + 1) & mask) {
    Entry& e = entries_[slots_[at] - 1];
    if (e.hash == hash && equal(e, rule, pattern)) return e;
  }
  Entry& e = entries_.emplace_back();
  e.rule = &rule;
  e.key_at = static_cast<uint32_t>(values_.size());
  e.key_len = static_cast<uint32_t>(pattern.size());
  e.hash = hash;
  // Appending may reallocate the buffer, so spans returned by pattern() do not survive the
  // interning of a new key.
  for (const tolvek_core::Value* v : pattern) {
    if (v) {
      values_.emplace_back(*v);
    } else {
      values_.emplace_back();
    }
  }
  // The size after the insertion is the new entry's index plus one, which keeps 0 free to mean an
  // empty slot.
  slots_[at] = static_cast<uint32_t>(entries_.size());
  return e;
}

CallKey Memo::key(const Entry& e) const {
  const auto p = pattern(e);
  return CallKey{e.rule->first, {p.begin(), p.end()}};
}

const Memo::Entry* Memo::find(const CallKey& key) const {
  // Compares names because a CallKey carries no rule address. An entry interned but not yet tabled
  // is treated as absent.
  for (const Entry& e : entries_)
    if (e.tabled && e.rule->first == key.name && std::ranges::equal(pattern(e), key.pattern)) return &e;
  return nullptr;
}

const AnswerSet& Memo::at(const CallKey& key) const {
  const Entry* e = find(key);
  if (!e) throw std::out_of_range("no table for rule " + key.name);
  return e->answers;
}

std::vector<CallKey> InProgress::keys(const Memo& memo) const {
  std::vector<CallKey> out;
  out.reserve(stack_.size());
  for (const Memo::Entry* e : stack_) out.push_back(memo.key(*e));
  return out;
}

ExecCtx::ExecCtx(SourceMap src, std::vector<RuleDef> defs) : sources(std::move(src)) {
  for (auto& def : defs) {
    // The name is copied out first because def, which owns it, is moved into the group in the next
    // statement.
    std::string name = def.name;
    rules[std::move(name)].push_back(std::move(def));
  }
}

// Callers must handle null: eval_ground reports an unknown source, while CallArgs leaves its
// constants unconverted.
const tolvek_db::Db* ExecCtx::default_db() const {
  if (auto it = sources.find("$"); it != sources.end()) return it->second;
  if (!sources.empty()) return sources.begin()->second;
  return nullptr;
}

}  // namespace tolvek_query
