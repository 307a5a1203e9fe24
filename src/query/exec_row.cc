#include "query/exec_row.h"

#include <algorithm>

namespace tolvek_query {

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
      if (auto c = *x[i] <=> *y[i]; c != 0) return c;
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
  // Row order is a total order (Value order is), so std::sort is sound.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return (a <=> b) < 0; });
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
}

}  // namespace exec
}  // namespace tolvek_query
