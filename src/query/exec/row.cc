#include "query/exec/row.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>

#include "query/exec/value_order.h"

namespace tolvek_query {

namespace {

using exec::value_order;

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

// Sorts and deduplicates rows that all bind exactly `bound` (at most four
// slots), when each slot holds one fixed-width variant in every row: the
// rows then order as their keys do, and the keys sort in one contiguous
// array instead of through each row's separate slot buffer. When the keys'
// spans (largest minus smallest, per slot) fit one word together, each row
// becomes one packed word and a radix sort orders them. False (rows
// untouched) when the rows do not qualify.
bool sort_dedup_by_keys(std::vector<Row>& rows, const std::vector<uint32_t>& bound) {
  constexpr size_t kMaxSlots = 4;
  if (bound.empty() || bound.size() > kMaxSlots || rows.size() > UINT32_MAX) return false;
  const size_t m = bound.size();
  std::vector<uint64_t> keys(rows.size() * m);
  std::array<uint64_t, kMaxSlots> lo, hi;
  lo.fill(UINT64_MAX);
  hi.fill(0);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < m; ++j) {
      const tolvek_core::Value& v = rows[i].at(bound[j]);
      // One variant per slot across all rows, so variant order never decides.
      if (v.kind() != rows.front().at(bound[j]).kind()) return false;
      const auto k = fixed_key(v);
      if (!k) return false;
      keys[i * m + j] = *k;
      lo[j] = std::min(lo[j], *k);
      hi[j] = std::max(hi[j], *k);
    }
  }
  std::array<unsigned, kMaxSlots> bits{};
  unsigned total = 0;
  for (size_t j = 0; j < m; ++j) {
    bits[j] = static_cast<unsigned>(std::bit_width(hi[j] - lo[j]));
    total += bits[j];
  }
  std::vector<uint32_t> order;
  order.reserve(rows.size());
  if (total <= 64) {
    // Offsets from each slot's smallest key, most significant slot first:
    // word order is the keys' lexicographic order, and equal words are
    // equal keys.
    std::vector<Packed> entries(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      uint64_t w = 0;
      for (size_t j = 0; j < m; ++j) {
        if (bits[j] == 0) continue;
        const uint64_t off = keys[i * m + j] - lo[j];
        w = bits[j] == 64 ? off : (w << bits[j]) | off;
      }
      entries[i] = {w, static_cast<uint32_t>(i)};
    }
    radix_sort(entries, total);
    for (size_t i = 0; i < entries.size(); ++i)
      if (i == 0 || entries[i].key != entries[i - 1].key) order.push_back(entries[i].index);
  } else {
    struct Entry {
      std::array<uint64_t, kMaxSlots> key{};
      uint32_t index = 0;
    };
    std::vector<Entry> entries(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      entries[i].index = static_cast<uint32_t>(i);
      for (size_t j = 0; j < m; ++j) entries[i].key[j] = keys[i * m + j];
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (size_t i = 0; i < entries.size(); ++i)
      // Equal keys in every slot of one variant are equal values: a duplicate.
      if (i == 0 || entries[i].key != entries[i - 1].key) order.push_back(entries[i].index);
  }
  std::vector<Row> out;
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(std::move(rows[i]));
  rows = std::move(out);
  return true;
}

}  // namespace

size_t Row::bound_count() const {
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s.has_value(); }));
}

std::strong_ordering operator<=>(const Row& a, const Row& b) {
  const auto& x = a.slots_;
  const auto& y = b.slots_;
  const size_t n = std::max(x.size(), y.size());
  // Whether `s` binds some slot after i: decides the order when only one
  // row binds slot i. The row that binds it has the entry with the smaller
  // name, unless the other row has no entry left at all (it ran out first).
  auto any_after = [](const std::vector<std::optional<tolvek_core::Value>>& s, size_t i) {
    for (size_t j = i + 1; j < s.size(); ++j)
      if (s[j]) return true;
    return false;
  };
  for (size_t i = 0; i < n; ++i) {
    const bool pa = i < x.size() && x[i].has_value();
    const bool pb = i < y.size() && y[i].has_value();
    if (pa && pb) {
      if (auto c = value_order(*x[i], *y[i]); c != 0) return c;
    } else if (pa) {
      return any_after(y, i) ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (pb) {
      return any_after(x, i) ? std::strong_ordering::greater : std::strong_ordering::less;
    }
  }
  return std::strong_ordering::equal;
}

std::string Row::debug(std::span<const std::string> names) const {
  std::string out = "{";
  bool first = true;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) continue;
    if (!first) out += ", ";
    first = false;
    out += i < names.size() ? names[i] : "?#" + std::to_string(i);
    out += ' ';
    out += slots_[i]->debug();
  }
  return out + "}";
}

namespace exec {

Row restrict(const Row& row, std::span<const ast::Variable> vars) {
  Row out(row.width());
  for (const auto& v : vars)
    if (const auto* value = row.get(v.slot)) out.set(v.slot, *value);
  return out;
}

void sort_dedup(std::vector<Row>& rows) {
  if (rows.size() < 2) return;
  // When every row binds the same slots (the usual case: one clause list
  // extends all rows alike), Row order is the lexicographic order of the
  // values in those slots, compared without the per-slot binding checks.
  std::vector<uint32_t> bound;
  const Row& first = rows.front();
  for (uint32_t s = 0; s < first.width(); ++s)
    if (first.binds(s)) bound.push_back(static_cast<uint32_t>(s));
  bool uniform = true;
  for (const Row& r : rows)
    if (!r.binds_same(first)) {
      uniform = false;
      break;
    }
  // Filters keep their input order, and a scan under one row often yields
  // its rows in Row order already: one linear pass proves the list strictly
  // ascending (so sorted and free of duplicates) and saves the sort.
  if (uniform) {
    const auto cmp = [&bound](const Row& a, const Row& b) {
      for (uint32_t s : bound)
        if (auto c = value_order(a.at(s), b.at(s)); c != 0) return c;
      return std::strong_ordering::equal;
    };
    const auto not_ascending = [&cmp](const Row& a, const Row& b) { return cmp(a, b) >= 0; };
    if (std::adjacent_find(rows.begin(), rows.end(), not_ascending) == rows.end()) return;
    if (sort_dedup_by_keys(rows, bound)) return;
    // Row order is a total order (Value order is), so std::sort is sound.
    std::sort(rows.begin(), rows.end(), [&cmp](const Row& a, const Row& b) { return cmp(a, b) < 0; });
    rows.erase(
        std::unique(rows.begin(), rows.end(), [&cmp](const Row& a, const Row& b) { return cmp(a, b) == 0; }),
        rows.end());
    return;
  }
  const auto not_ascending = [](const Row& a, const Row& b) { return (a <=> b) >= 0; };
  if (std::adjacent_find(rows.begin(), rows.end(), not_ascending) == rows.end()) return;
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return (a <=> b) < 0; });
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}

}  // namespace exec
}  // namespace tolvek_query
