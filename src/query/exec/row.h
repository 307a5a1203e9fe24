// Row: one binding row of the executor, a map from variable to Value.
//
// Variables are numbered by their slot in the variable table of the tree
// that holds the clauses (Query::vars, or RuleDef::vars inside a rule body).
// Those tables are sorted by name, so slot order is name order, and a row
// is an array indexed by slot in which an empty entry means "not bound".
// Rows order entry by entry in name order (each entry by name, then by
// Value order), a row that runs out first being the smaller; on arrays this
// is a lexicographic compare of the bound values, with one twist where one
// row binds a slot the other does not (see operator<=>).
//
// Plain value type: rows are copied to be extended, the original stays
// unchanged. Values share their buffers, so a copy never copies bytes.
// No thread-safety of its own.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/value.h"
#include "query/parse/ast.h"

namespace tolvek_query {

class Row {
 public:
  Row() = default;
  // A row of `width` slots binding nothing.
  explicit Row(size_t width) : slots_(width) {}

  size_t width() const { return slots_.size(); }
  bool binds(uint32_t slot) const { return slot < slots_.size() && slots_[slot].has_value(); }
  // The bound value, or null.
  const tolvek_core::Value* get(uint32_t slot) const { return binds(slot) ? &*slots_[slot] : nullptr; }
  // The bound value without the check; requires binds(slot).
  const tolvek_core::Value& at(uint32_t slot) const { return *slots_[slot]; }
  // Binds (or rebinds) the slot; the row grows when the slot is beyond it.
  void set(uint32_t slot, tolvek_core::Value v) {
    if (slot >= slots_.size()) slots_.resize(slot + 1);
    slots_[slot] = std::move(v);
  }
  // Number of bound slots.
  size_t bound_count() const;
  // Whether both rows bind exactly the same slots.
  bool binds_same(const Row& other) const {
    const size_t n = std::max(slots_.size(), other.slots_.size());
    for (size_t i = 0; i < n; ++i)
      if (binds(static_cast<uint32_t>(i)) != other.binds(static_cast<uint32_t>(i))) return false;
    return true;
  }

  // Row order of the executor (see the file comment).
  friend std::strong_ordering operator<=>(const Row& a, const Row& b);
  // Same bound slots with equal values (trailing unbound slots ignored).
  friend bool operator==(const Row& a, const Row& b) { return (a <=> b) == 0; }

  // {?a Long(1), ?b Str("x")} with names from `names` (the scope's variable
  // table); slots beyond it print as ?#slot.
  std::string debug(std::span<const std::string> names) const;

 private:
  std::vector<std::optional<tolvek_core::Value>> slots_;
};

namespace exec {

// A new row holding each of `vars` that `row` binds, with its value.
Row restrict(const Row& row, std::span<const ast::Variable> vars);

// Sorts ascending in Row order and removes consecutive duplicates; a list
// of fewer than two rows is left as it is.
void sort_dedup(std::vector<Row>& rows);

}  // namespace exec
}  // namespace tolvek_query
