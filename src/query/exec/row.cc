#include "query/exec/row.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "query/exec/value_order.h"

namespace tolvek_query {

namespace {

using exec::value_order;
using exec::value_order_key;
using tolvek_core::Value;

// An order-preserving 64-bit key of a fixed-width value within its variant
// (signed payloads flipped into unsigned order); none for other variants.
inline std::optional<uint64_t> fixed_key(const tolvek_core::Value& v) {
  using K = tolvek_core::Value::Kind;
  constexpr uint64_t kSign = uint64_t{1} << 63;
  switch (v.kind()) {
    case K::Long:
      return static_cast<uint64_t>(v.as_long()) ^ kSign;
    case K::Instant:
      return static_cast<uint64_t>(v.as_instant()) ^ kSign;
    case K::Ref:
      return v.as_ref().raw();
    case K::Keyword:
      return v.as_keyword();
    case K::Bool:
      return v.as_bool() ? 1 : 0;
    default:
      return std::nullopt;
  }
}

// The value whose fixed_key is `key`, of kind `kind` (one fixed_key takes).
inline tolvek_core::Value from_fixed_key(tolvek_core::Value::Kind kind, uint64_t key) {
  using K = tolvek_core::Value::Kind;
  using tolvek_core::Value;
  constexpr uint64_t kSign = uint64_t{1} << 63;
  switch (kind) {
    case K::Long:
      return Value::Long(static_cast<int64_t>(key ^ kSign));
    case K::Instant:
      return Value::Instant(static_cast<int64_t>(key ^ kSign));
    case K::Ref:
      return Value::Ref(tolvek_core::EntityId(key));
    case K::Keyword:
      return Value::Keyword(key);
    default:
      return Value::Bool(key != 0);
  }
}

// Entry order of the packed sort: one key word and the row it came from.
struct Packed {
  uint64_t key;
  uint32_t index;
};

// Sorts entries by key, least significant byte first (a stable counting
// sort per byte); `bits` bounds the keys' width. Passes whose byte is the
// same in every key are skipped.
void radix_sort(std::vector<Packed>& entries, unsigned bits) {
  // A few entries sort faster by comparison than through 256 buckets.
  if (entries.size() < 256) {
    std::sort(entries.begin(), entries.end(), [](const Packed& a, const Packed& b) { return a.key < b.key; });
    return;
  }
  std::vector<Packed> spare(entries.size());
  for (unsigned shift = 0; shift < bits; shift += 8) {
    std::array<uint32_t, 257> count{};
    for (const Packed& e : entries) ++count[((e.key >> shift) & 0xFF) + 1];
    if (std::find(count.begin() + 1, count.end(), static_cast<uint32_t>(entries.size())) != count.end())
      continue;
    for (size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
    for (const Packed& e : entries) spare[count[(e.key >> shift) & 0xFF]++] = e;
    entries.swap(spare);
  }
}

constexpr size_t kMaxKeySlots = 4;
using SlotKeys = std::array<uint64_t, kMaxKeySlots>;

// The fixed keys of every row's `bound` slots, row after row (m per row),
// and each slot's smallest and largest key. False when some slot does not
// hold one fixed-width variant in every row: then variant order could
// decide, which the keys do not show.
bool collect_keys(const RowSet& rows, const std::vector<uint32_t>& bound, std::vector<uint64_t>& keys,
                  SlotKeys& lo, SlotKeys& hi) {
  const size_t m = bound.size();
  keys.resize(rows.size() * m);
  lo.fill(UINT64_MAX);
  hi.fill(0);
  const RowRef first = rows[0];
  for (size_t i = 0; i < rows.size(); ++i) {
    const RowRef row = rows[i];
    for (size_t j = 0; j < m; ++j) {
      const tolvek_core::Value& v = row.at(bound[j]);
      if (v.kind() != first.at(bound[j]).kind()) return false;
      const auto k = fixed_key(v);
      if (!k) return false;
      keys[i * m + j] = *k;
      lo[j] = std::min(lo[j], *k);
      hi[j] = std::max(hi[j], *k);
    }
  }
  return true;
}

// The bits each slot's keys need as offsets from its smallest key (into
// `bits`), and their total.
unsigned key_bits(const SlotKeys& lo, const SlotKeys& hi, size_t m,
                  std::array<unsigned, kMaxKeySlots>& bits) {
  unsigned total = 0;
  for (size_t j = 0; j < m; ++j) {
    bits[j] = static_cast<unsigned>(std::bit_width(hi[j] - lo[j]));
    total += bits[j];
  }
  return total;
}

// Where sort_by_keys puts the sorted distinct rows. A set larger than the
// caches is rebuilt from its sorted keys, in order: reading the keys back
// is sequential where fetching each row from its old place waits on
// memory. A smaller set moves its rows into order, which costs less while
// they are in cache; only their indices are kept until then.
class KeyedOutput {
 public:
  KeyedOutput(const RowSet& rows, const std::vector<uint32_t>& bound)
      : bound_(bound),
        width_(rows.width()),
        rebuild_(rows.size() * rows.width() * sizeof(tolvek_core::Value) >= kRebuildBytes),
        // Every row binds the slots of the first.
        flags_(rows[0].flags(), rows[0].flags() + rows.width()),
        row_(rows.width()),
        out_(rows.width()) {
    if (!rebuild_) order_.reserve(rows.size());
    for (size_t j = 0; j < bound.size(); ++j) kinds_[j] = rows[0].at(bound[j]).kind();
  }

  bool rebuilds() const { return rebuild_; }
  // Room for `n` rows in the rebuilt set.
  void reserve(size_t n) {
    if (rebuild_) out_.reserve(n);
  }
  // The next row: input row `index` (when not rebuilding)...
  void keep(uint32_t index) { order_.push_back(index); }
  // ...or the row whose keys are `key` (when rebuilding).
  void emit(const uint64_t* key) {
    for (size_t j = 0; j < bound_.size(); ++j) row_[bound_[j]] = from_fixed_key(kinds_[j], key[j]);
    out_.add_copy(RowRef(row_.data(), flags_.data(), width_));
  }
  // Replaces `rows` with the rows kept or emitted, in that order.
  void finish(RowSet& rows) {
    if (rebuild_) {
      rows = std::move(out_);
    } else {
      rows.gather(order_);
    }
  }

 private:
  static constexpr size_t kRebuildBytes = size_t{4} << 20;

  const std::vector<uint32_t>& bound_;
  uint32_t width_;
  bool rebuild_;
  std::vector<uint32_t> order_;
  std::vector<uint8_t> flags_;
  std::array<tolvek_core::Value::Kind, kMaxKeySlots> kinds_{};
  std::vector<tolvek_core::Value> row_;
  RowSet out_;
};

// Sorts rows whose key offsets fit one word together: each row becomes one
// packed word, offsets from each slot's smallest key, most significant
// slot first, so word order is the keys' lexicographic order and equal
// words are equal keys. A radix sort orders the words.
void sort_packed(const std::vector<uint64_t>& keys, size_t m, const SlotKeys& lo,
                 const std::array<unsigned, kMaxKeySlots>& bits, unsigned total, KeyedOutput& output) {
  const size_t n = keys.size() / m;
  std::vector<Packed> entries(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t w = 0;
    for (size_t j = 0; j < m; ++j) {
      if (bits[j] == 0) continue;
      const uint64_t off = keys[i * m + j] - lo[j];
      w = bits[j] == 64 ? off : (w << bits[j]) | off;
    }
    entries[i] = {w, static_cast<uint32_t>(i)};
  }
  radix_sort(entries, total);
  output.reserve(entries.size());
  SlotKeys key{};
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i != 0 && entries[i].key == entries[i - 1].key) continue;
    if (!output.rebuilds()) {
      output.keep(entries[i].index);
      continue;
    }
    // Unpack the offsets, least significant slot last in, first out.
    uint64_t w = entries[i].key;
    for (size_t j = m; j-- > 0;) {
      uint64_t off = 0;
      if (bits[j] == 64) {
        off = w;
      } else if (bits[j] != 0) {
        off = w & ((uint64_t{1} << bits[j]) - 1);
        w >>= bits[j];
      }
      key[j] = lo[j] + off;
    }
    output.emit(key.data());
  }
}

// Sorts rows whose key offsets need more than one word: by the keys
// themselves, compared slot by slot.
void sort_wide(const std::vector<uint64_t>& keys, size_t m, KeyedOutput& output) {
  struct Entry {
    SlotKeys key{};
    uint32_t index = 0;
  };
  const size_t n = keys.size() / m;
  std::vector<Entry> entries(n);
  for (size_t i = 0; i < n; ++i) {
    entries[i].index = static_cast<uint32_t>(i);
    for (size_t j = 0; j < m; ++j) entries[i].key[j] = keys[i * m + j];
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  output.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Equal keys in every slot of one variant are equal values: a duplicate.
    if (i != 0 && entries[i].key == entries[i - 1].key) continue;
    if (output.rebuilds()) {
      output.emit(entries[i].key.data());
    } else {
      output.keep(entries[i].index);
    }
  }
}

// Sorts and deduplicates rows that all bind exactly `bound` (at most four
// slots), when each slot holds one fixed-width variant in every row: the
// rows then order as their keys do, and the keys sort in one contiguous
// array. When the keys' spans (largest minus smallest, per slot) fit one
// word together, each row becomes one packed word and a radix sort orders
// them. The rows are replaced by the sorted distinct ones; false (rows
// untouched) when they do not qualify.
bool sort_by_keys(RowSet& rows, const std::vector<uint32_t>& bound) {
  if (bound.empty() || bound.size() > kMaxKeySlots || rows.size() > UINT32_MAX) return false;
  std::vector<uint64_t> keys;
  SlotKeys lo, hi;
  if (!collect_keys(rows, bound, keys, lo, hi)) return false;
  std::array<unsigned, kMaxKeySlots> bits{};
  const unsigned total = key_bits(lo, hi, bound.size(), bits);
  KeyedOutput output(rows, bound);
  if (total <= 64) {
    sort_packed(keys, bound.size(), lo, bits, total, output);
  } else {
    sort_wide(keys, bound.size(), output);
  }
  output.finish(rows);
  return true;
}

// Indices of the rows sorted by `less` with runs of `equal` rows reduced to
// their first.
template <typename Less, typename Equal>
std::vector<uint32_t> sorted_order(size_t n, Less less, Equal equal) {
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), less);
  order.erase(std::unique(order.begin(), order.end(), equal), order.end());
  return order;
}

// Like sorted_order for rows that all bind `slot` first, when the values
// there are of one kind with an order key (value_order_key): the sort
// compares those keys, read from its own array, and whole rows (`cmp`)
// only on a tie. False (order untouched) when the rows do not qualify.
template <typename Cmp>
bool keyed_sorted_order(const RowSet& rows, uint32_t slot, const Cmp& cmp, std::vector<uint32_t>& order) {
  struct Keyed {
    uint64_t key;
    uint32_t index;
  };
  const size_t n = rows.size();
  const Value::Kind kind = rows[0].at(slot).kind();
  std::vector<Keyed> keyed;
  keyed.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Value& v = rows[i].at(slot);
    const std::optional<uint64_t> key = v.kind() == kind ? value_order_key(v) : std::nullopt;
    if (!key) return false;
    keyed.push_back({*key, static_cast<uint32_t>(i)});
  }
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return cmp(rows[a.index], rows[b.index]) < 0;
  });
  order.clear();
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Rows with different keys differ; equal keys may hide equal rows.
    if (i > 0 && keyed[i].key == keyed[i - 1].key && cmp(rows[keyed[i - 1].index], rows[keyed[i].index]) == 0)
      continue;
    order.push_back(keyed[i].index);
  }
  return true;
}

}  // namespace

std::strong_ordering compare_rows(RowRef a, RowRef b) {
  const uint32_t n = std::max(a.width(), b.width());
  auto any_after = [](RowRef s, uint32_t i) {
    for (uint32_t j = i + 1; j < s.width(); ++j)
      if (s.binds(j)) return true;
    return false;
  };
  for (uint32_t i = 0; i < n; ++i) {
    const bool pa = a.binds(i);
    const bool pb = b.binds(i);
    if (pa && pb) {
      if (auto c = value_order(a.at(i), b.at(i)); c != 0) return c;
    } else if (pa) {
      return any_after(b, i) ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (pb) {
      return any_after(a, i) ? std::strong_ordering::greater : std::strong_ordering::less;
    }
  }
  return std::strong_ordering::equal;
}

std::optional<int64_t> RowSet::order_floor() const {
  if (size_ <= 1) return -1;
  if (!in_order_) return std::nullopt;
  int64_t top = -1;
  for (uint32_t s = 0; s < width_; ++s)
    if (bound_[s] != 0) top = s;
  return top;
}

void RowSet::add_unbound() {
  in_order_ = false;
  values_.resize(values_.size() + width_);
  bound_.resize(bound_.size() + width_, 0);
  ++size_;
}

void RowSet::add_copy_slow(RowRef r) {
  if (r.width() > width_) widen(r.width());
  reserve_more(1);
  values_.append(r.values(), r.values() + r.width());
  bound_.insert(bound_.end(), r.flags(), r.flags() + r.width());
  if (r.width() < width_) {
    values_.resize(values_.size() + (width_ - r.width()));
    bound_.resize(bound_.size() + (width_ - r.width()), 0);
  }
  ++size_;
}

void RowSet::truncate(size_t n) {
  if (n >= size_) return;
  values_.resize(n * width_);
  bound_.resize(n * width_);
  size_ = n;
}

void RowSet::gather(const std::vector<uint32_t>& order) {
  in_order_ = false;
  ValueBuffer values;
  std::vector<uint8_t> bound;
  values.reserve(order.size() * width_);
  bound.reserve(order.size() * width_);
  for (uint32_t i : order) {
    const size_t at = size_t{i} * width_;
    for (size_t s = 0; s < width_; ++s) values.push_back(std::move(values_[at + s]));
    bound.insert(bound.end(), bound_.begin() + static_cast<ptrdiff_t>(at),
                 bound_.begin() + static_cast<ptrdiff_t>(at + width_));
  }
  values_ = std::move(values);
  bound_ = std::move(bound);
  size_ = order.size();
}

void RowSet::widen(uint32_t width) {
  if (width <= width_) return;
  in_order_ = false;
  ValueBuffer values;
  values.resize(size_ * width);
  std::vector<uint8_t> bound(size_ * width, 0);
  for (size_t i = 0; i < size_; ++i)
    for (size_t s = 0; s < width_; ++s) {
      values[i * width + s] = std::move(values_[i * width_ + s]);
      bound[i * width + s] = bound_[i * width_ + s];
    }
  values_ = std::move(values);
  bound_ = std::move(bound);
  width_ = width;
}

RowSet RowSet::from_rows(const std::vector<Row>& rows) {
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.width());
  RowSet out(static_cast<uint32_t>(width));
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    out.add_unbound();
    const Row& r = rows[i];
    for (uint32_t s = 0; s < r.width(); ++s)
      if (const auto* v = r.get(s)) out.set(i, s, *v);
  }
  return out;
}

std::string RowRef::debug(std::span<const std::string> names) const {
  std::string out = "{";
  bool first = true;
  for (uint32_t i = 0; i < width_; ++i) {
    if (!bound_[i]) continue;
    if (!first) out += ", ";
    first = false;
    out += i < names.size() ? names[i] : "?#" + std::to_string(i);
    out += ' ';
    out += values_[i].debug();
  }
  return out + "}";
}

namespace exec {

void sort_dedup(RowSet& rows) {
  if (rows.size() < 2 || rows.known_in_order()) return;
  const uint32_t width = rows.width();
  // When every row binds the same slots (the usual case: one clause list
  // extends all rows alike), Row order is the lexicographic order of the
  // values in those slots, compared without the per-slot binding checks.
  const RowRef first = rows[0];
  // Reused: sorting never nests, and most calls sort a few rows.
  thread_local std::vector<uint32_t> bound_slots;
  std::vector<uint32_t>& bound = bound_slots;
  bound.clear();
  for (uint32_t s = 0; s < width; ++s)
    if (first.binds(s)) bound.push_back(s);
  // Row i's flags follow row i-1's in one array, so every row has the
  // first row's flags exactly when the array repeats with period `width`:
  // each byte equals the one a row before it (one compare of the array
  // against itself shifted by a row).
  const uint8_t* flags = first.flags();
  const bool uniform = std::memcmp(flags + width, flags, (rows.size() - 1) * size_t{width}) == 0;
  // Filters keep their input order, and a scan under one row often yields
  // its rows in Row order already: one linear pass proves the list strictly
  // ascending (so sorted and free of duplicates) and saves the sort.
  if (uniform) {
    const auto cmp = [&bound](RowRef a, RowRef b) {
      for (uint32_t s : bound)
        if (auto c = value_order(a.at(s), b.at(s)); c != 0) return c;
      return std::strong_ordering::equal;
    };
    bool ascending = true;
    for (size_t i = 1; i < rows.size() && ascending; ++i) ascending = cmp(rows[i - 1], rows[i]) < 0;
    if (!ascending && !sort_by_keys(rows, bound)) {
      // Row order is a total order (Value order is), so std::sort is sound.
      std::vector<uint32_t> order;
      if (bound.empty() || !keyed_sorted_order(rows, bound[0], cmp, order)) {
        order = sorted_order(
            rows.size(), [&](uint32_t a, uint32_t b) { return cmp(rows[a], rows[b]) < 0; },
            [&](uint32_t a, uint32_t b) { return cmp(rows[a], rows[b]) == 0; });
      }
      rows.gather(order);
    }
    // Sorting and deduplicating keeps every row's slots: still uniform.
    rows.mark_in_order();
    return;
  }
  bool ascending = true;
  for (size_t i = 1; i < rows.size() && ascending; ++i) ascending = compare_rows(rows[i - 1], rows[i]) < 0;
  if (ascending) return;
  rows.gather(sorted_order(
      rows.size(), [&](uint32_t a, uint32_t b) { return compare_rows(rows[a], rows[b]) < 0; },
      [&](uint32_t a, uint32_t b) { return compare_rows(rows[a], rows[b]) == 0; }));
}

}  // namespace exec
}  // namespace tolvek_query
