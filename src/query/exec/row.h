// Binding rows of the executor: maps from variable to Value.
//
// Variables are numbered by their slot in the variable table of the tree
// that holds the clauses (Query::vars, or RuleDef::vars inside a rule body).
// Those tables are sorted by name, so slot order is name order, and a row
// is an array indexed by slot with a flag per slot for "bound".
// Rows order entry by entry in name order (each entry by name, then by
// Value order), a row that runs out first being the smaller; on arrays this
// is a lexicographic compare of the bound values, with one twist where one
// row binds a slot the other does not (see compare_rows).
//
// The executor keeps its rows in RowSets (one buffer for all rows of a
// clause) and reads them through RowRef views; Row is the standalone row
// the query's inputs are bound into before they become the first set.
// Plain value types; values share their buffers, so a copy never copies
// bytes. No thread-safety of their own.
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
#include "query/exec/value_buffer.h"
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

 private:
  std::vector<std::optional<tolvek_core::Value>> slots_;
};

// A borrowed view of one row of a RowSet: valid until the set changes.
class RowRef {
 public:
  RowRef(const tolvek_core::Value* values, const uint8_t* bound, uint32_t width)
      : values_(values), bound_(bound), width_(width) {}

  uint32_t width() const { return width_; }
  bool binds(uint32_t slot) const { return slot < width_ && bound_[slot] != 0; }
  // The bound value, or null.
  const tolvek_core::Value* get(uint32_t slot) const { return binds(slot) ? values_ + slot : nullptr; }
  // The bound value without the check; requires binds(slot).
  const tolvek_core::Value& at(uint32_t slot) const { return values_[slot]; }
  // The binding flags, one byte per slot (1 bound, 0 not).
  const uint8_t* flags() const { return bound_; }
  const tolvek_core::Value* values() const { return values_; }

  // {?a Long(1), ?b Str("x")} with names from `names` (the scope's variable
  // table); slots beyond it print as ?#slot.
  std::string debug(std::span<const std::string> names) const;

 private:
  const tolvek_core::Value* values_;
  const uint8_t* bound_;
  uint32_t width_;
};

// Row order of the executor (see the file comment). Rows of different
// widths compare as if the narrower had unbound slots up to the wider's
// width, so trailing unbound slots never count.
std::strong_ordering compare_rows(RowRef a, RowRef b);

// The binding rows of one clause list evaluation, in one buffer: row i
// holds the `width` values from i * width, with a binding flag per slot
// (an unbound slot holds a default Value). Extending a row appends it to
// another set, so no row costs an allocation of its own.
//
// A set may be known to be in order: every row binds the same slots and
// the rows ascend strictly in Row order (so they are distinct). Whoever
// proves that marks the set; every change that could break it (anything
// but dropping rows from the end) forgets it.
//
// Plain value type; no thread-safety of its own.
class RowSet {
 public:
  RowSet() = default;
  explicit RowSet(uint32_t width) : width_(width) {}

  uint32_t width() const { return width_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether the set is known to be in order (see the class comment): a
  // false answer says nothing.
  bool known_in_order() const { return in_order_; }
  // Records that the set is in order; the caller has proved it.
  void mark_in_order() { in_order_ = true; }
  // For a clause that extends each of these rows in turn: none when the
  // rows are not known to be in order; else the slot every slot the clause
  // binds must lie above for the rows it makes to keep their order (rows
  // from different input rows then first differ where those did): -1 for
  // at most one row, the highest slot the rows bind otherwise.
  std::optional<int64_t> order_floor() const;
  RowRef operator[](size_t i) const {
    return {values_.data() + i * width_, bound_.data() + i * width_, width_};
  }

  void reserve(size_t rows) {
    values_.reserve(rows * width_);
    bound_.reserve(rows * width_);
  }
  // Makes room for `more` rows beyond the current ones, at least doubling
  // the room when it grows: a caller that knows a batch is coming saves the
  // step-by-step growth without making repeated batches quadratic.
  void reserve_more(size_t more) {
    const size_t want = (size_ + more) * width_;
    if (want <= values_.capacity() && want <= bound_.capacity()) return;
    const size_t room = std::max(want, values_.capacity() * 2);
    values_.reserve(room);
    bound_.reserve(room);
  }
  // Appends a row binding nothing.
  void add_unbound();
  // Appends a copy of `r`, a row of another set (or a Row's view); the set
  // widens when `r` is wider. A row of this set's width copied into room
  // already there (the usual case inside a scan) takes the inline path.
  void add_copy(RowRef r) {
    in_order_ = false;
    if (r.width() == width_ && values_.size() + width_ <= values_.capacity() &&
        bound_.size() + width_ <= bound_.capacity()) {
      values_.append(r.values(), r.values() + width_);
      bound_.insert(bound_.end(), r.flags(), r.flags() + width_);
      ++size_;
      return;
    }
    add_copy_slow(r);
  }
  // Binds (or rebinds) `slot` of row i; the set widens when the slot is
  // beyond it.
  void set(size_t i, uint32_t slot, tolvek_core::Value v) {
    in_order_ = false;
    if (slot >= width_) widen(slot + 1);
    values_[i * width_ + slot] = std::move(v);
    bound_[i * width_ + slot] = 1;
  }
  // Drops the last row.
  void pop_back() { truncate(size_ - 1); }
  // Keeps the first n rows.
  void truncate(size_t n);
  // Moves row `from` onto row `to` (to < from): filters keep rows in place.
  void move_row(size_t to, size_t from) {
    in_order_ = false;
    tolvek_core::Value* dst = values_.data() + to * width_;
    tolvek_core::Value* src = values_.data() + from * width_;
    uint8_t* dflags = bound_.data() + to * width_;
    const uint8_t* sflags = bound_.data() + from * width_;
    for (uint32_t s = 0; s < width_; ++s) {
      dst[s] = std::move(src[s]);
      dflags[s] = sflags[s];
    }
  }
  // Keeps the rows at `order` (indices into this set), in that order.
  void gather(const std::vector<uint32_t>& order);
  void widen(uint32_t width);
  // Drops every row and takes the new width, keeping the buffers' room: a
  // set reused for another clause allocates nothing until it outgrows it.
  void reset(uint32_t width) {
    values_.clear();
    bound_.clear();
    size_ = 0;
    width_ = width;
    in_order_ = false;
  }
  // Values the buffers hold room for.
  size_t capacity() const { return values_.capacity(); }

  static RowSet from_rows(const std::vector<Row>& rows);

 private:
  void add_copy_slow(RowRef r);

  uint32_t width_ = 0;
  size_t size_ = 0;
  bool in_order_ = false;
  ValueBuffer values_;
  std::vector<uint8_t> bound_;
};

namespace exec {

// Sorts ascending in Row order and removes duplicates; a set of fewer than
// two rows, or one known to be in order, is left as it is.
void sort_dedup(RowSet& rows);

}  // namespace exec
}  // namespace tolvek_query
