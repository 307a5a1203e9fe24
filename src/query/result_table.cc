/*
 * Turns the projected tuples of a query into a table of small tagged cells, and such a table back
 * into EDN. render_table chooses the form: with aggregates, pulls, no find elements or a null
 * database it wraps render_result's value whole, otherwise it feeds the cells row by row to a
 * ResultTableBuilder. Longs and booleans sit in the cell itself, while texts and other values go
 * to side arrays that the cell indexes. finish sorts the rows by the order their EDN would have,
 * which to_edn relies on because it does no sorting itself.
 */
#include "query/result_table.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "query/project.h"

namespace tolvek_query {

using tolvek_core::Value;

// width_ keeps its default of 0, so rows() answers 0 for a whole result even when the EDN inside
// has many rows. Callers must ask is_whole() before they read cells.
ResultTable ResultTable::whole(FindSpec::Kind kind, Edn result) {
  ResultTable out;
  out.kind_ = kind;
  out.whole_ = true;
  out.whole_edn_ = std::move(result);
  return out;
}

// The kind decides which union member may be read, and an index has meaning only against the side
// arrays of the table the cell came from.
Edn ResultTable::cell_edn(const Cell& cell) const {
  switch (cell.kind) {
    case CellKind::Long:
      return Edn::Long(cell.number);
    case CellKind::Bool:
      return Edn::Bool(cell.flag);
    case CellKind::Text:
      return Edn::Str(texts_[cell.index]);
    case CellKind::Other:
      return others_[cell.index];
  }
  return Edn::Nil();  // unreachable: every kind is handled above
}

// Row 0 and the first cell of a row are read only when rows() is above 0, which implies a width of
// at least 1. An empty result gives an empty vector for Rel and Coll, and nil for Tuple and
// Scalar.
Edn ResultTable::to_edn() const {
  if (whole_) return whole_edn_;
  const auto row_edn = [&](size_t i) {
    std::vector<Edn> items;
    items.reserve(width_);
    for (const Cell& c : row(i)) items.push_back(cell_edn(c));
    return Edn::Vector(std::move(items));
  };
  switch (kind_) {
    case FindSpec::Kind::Rel: {
      std::vector<Edn> out;
      out.reserve(rows());
      for (size_t i = 0; i < rows(); ++i) out.push_back(row_edn(i));
      return Edn::Vector(std::move(out));
    }
    case FindSpec::Kind::Coll: {
      std::vector<Edn> out;
      out.reserve(rows());
      for (size_t i = 0; i < rows(); ++i) out.push_back(cell_edn(row(i)[0]));
      return Edn::Vector(std::move(out));
    }
    case FindSpec::Kind::Tuple:
      return rows() == 0 ? Edn::Nil() : row_edn(0);
    case FindSpec::Kind::Scalar:
      return rows() == 0 ? Edn::Nil() : cell_edn(row(0)[0]);
  }
  return Edn::Nil();  // unreachable: every kind is handled above
}

// Fills one table: cells are added in row-major order and in full rows, since a row is found only
// by its offset i * width_, then finish is called once. The database and the unknown keywords are
// borrowed and must outlive the builder; the finished table refers to neither.
class ResultTableBuilder {
 public:
  ResultTableBuilder(FindSpec::Kind kind, size_t width, const tolvek_db::Db& db,
                     const boundary::UnknownKeywords* unknown)
      : db_(db), unknown_(unknown) {
    table_.kind_ = kind;
    table_.width_ = width;
  }

  // Adds the cell of `v` rendered as plain_value_to_edn renders it.
  void add(const Value& v) {
    ResultTable::Cell cell{};
    switch (v.kind()) {
      case Value::Kind::Long:
        cell.kind = ResultTable::CellKind::Long;
        cell.number = v.as_long();
        break;
      case Value::Kind::Ref:
        cell.kind = ResultTable::CellKind::Long;
        // The number is taken from the rendered entity, so a reference sorts and prints exactly
        // like a long of the same value.
        cell.number = boundary::entity_to_edn(v.as_ref()).long_value();
        break;
      case Value::Kind::Bool:
        cell.kind = ResultTable::CellKind::Bool;
        cell.flag = v.as_bool();
        break;
      case Value::Kind::Str:
        cell.kind = ResultTable::CellKind::Text;
        cell.index = text_index(v.buffer());
        break;
      case Value::Kind::Keyword: {
        cell.kind = ResultTable::CellKind::Other;
        // The 0 is a placeholder, replaced at once when the keyword is new, so a keyword is
        // rendered only on first sight. Keywords a, b, a in an otherwise empty table give two
        // entries in others_ and cells with indexes 0, 1, 0.
        const auto [it, added] = keywords_.try_emplace(v.as_keyword(), 0);
        if (added) it->second = other_index(boundary::value_to_edn(db_, v, unknown_));
        cell.index = it->second;
        break;
      }
      default:
        cell.kind = ResultTable::CellKind::Other;
        // These values are not looked up first: equal ones get an entry and an index per cell.
        cell.index = other_index(boundary::value_to_edn(db_, v, unknown_));
        break;
    }
    table_.cells_.push_back(cell);
  }

  void reserve(size_t cells) { table_.cells_.reserve(cells); }

  // The table, its rows sorted by the EDN order of their rendered cells
  // (stable), cut to one row for Tuple and Scalar.
  ResultTable finish() && {
    const size_t count = table_.rows();
    const auto row_less = [&](uint32_t a, uint32_t b) {
      const auto x = table_.row(a), y = table_.row(b);
      for (size_t k = 0; k < x.size(); ++k)
        if (auto c = cell_order(x[k], y[k]); c != 0) return c < 0;
      return false;
    };
    bool sorted = true;
    // Compares each row with the one before it and stops at the first that is smaller, so input
    // already in order skips the index vector and the copy. Equal neighbours count as sorted.
    for (size_t i = 1; i < count && sorted; ++i)
      sorted = !row_less(static_cast<uint32_t>(i), static_cast<uint32_t>(i - 1));
    if (!sorted) {
      // Sorts row numbers, then copies the cells in that order; the side arrays stay put because
      // cells carry their indexes with them. With width 2 and order 2, 0, 1 the new cells are the
      // old 4, 5, 0, 1, 2, 3.
      std::vector<uint32_t> order(count);
      std::iota(order.begin(), order.end(), 0U);
      std::stable_sort(order.begin(), order.end(), row_less);
      std::vector<ResultTable::Cell> cells;
      cells.reserve(table_.cells_.size());
      for (uint32_t i : order) {
        const auto r = table_.row(i);
        cells.insert(cells.end(), r.begin(), r.end());
      }
      table_.cells_ = std::move(cells);
    }
    const bool single = table_.kind_ == FindSpec::Kind::Tuple || table_.kind_ == FindSpec::Kind::Scalar;
    // The cut comes after the sort, so the row kept is the smallest, not the first one added.
    // Entries of texts_ and others_ that only dropped rows used remain.
    if (single && count > 1) table_.cells_.resize(table_.width_);
    return std::move(table_);
  }

 private:
  // Long texts are recognised by buffer address, not content, so equal texts in two buffers get
  // two entries. The entry in texts_ shares the buffer, which keeps its address from being reused
  // while the table is built.
  uint32_t text_index(const tolvek_core::SharedBytes& text) {
    const auto next = static_cast<uint32_t>(table_.texts_.size());
    if (text.size() >= ResultTable::kMinSharedText) {
      const auto [it, added] = shared_texts_.try_emplace(text.data(), next);
      if (!added) return it->second;
    }
    table_.texts_.push_back(text);
    return next;
  }

  uint32_t other_index(Edn value) {
    table_.others_.push_back(std::move(value));
    return static_cast<uint32_t>(table_.others_.size() - 1);
  }

  // The EDN order of the two cells' rendered values.
  std::strong_ordering cell_order(const ResultTable::Cell& a, const ResultTable::Cell& b) const {
    using K = ResultTable::CellKind;
    // Cells of one kind are mostly compared in place, without building EDN for them. Booleans and
    // mixed kinds fall through to Edn's own cmp, so every shortcut here must agree with that
    // order.
    if (a.kind == b.kind) {
      switch (a.kind) {
        case K::Long:
          return a.number <=> b.number;
        case K::Text: {
          const std::string_view x = table_.texts_[a.index].view(), y = table_.texts_[b.index].view();
          const size_t n = std::min(x.size(), y.size());
          // Compares the common prefix as unsigned bytes, then lets the shorter text come first,
          // so "ab" precedes "abc". An empty prefix skips memcmp, whose pointers must be valid
          // even for length 0.
          const int c = n == 0 ? 0 : std::memcmp(x.data(), y.data(), n);
          if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
          return x.size() <=> y.size();
        }
        case K::Other:
          return table_.others_[a.index].cmp(table_.others_[b.index]);
        case K::Bool:
          break;
      }
    }
    return table_.cell_edn(a).cmp(table_.cell_edn(b));
  }

  const tolvek_db::Db& db_;
  const boundary::UnknownKeywords* unknown_;
  ResultTable table_;
  std::unordered_map<uint64_t, uint32_t> keywords_;
  std::unordered_map<const void*, uint32_t> shared_texts_;
};

QResult<ResultTable> render_table(const FindSpec& find, const Projection& tuples, const tolvek_db::Db* db,
                                  const boundary::UnknownKeywords* unknown, RunBudget budget) {
  const auto elems = find.elems();
  const bool plain =
      db != nullptr && !elems.empty() && std::all_of(elems.begin(), elems.end(), [](const FindElem& e) {
        return e.kind != FindElem::Kind::Agg && e.kind != FindElem::Kind::Pull;
      });
  if (!plain) {
    TOLVEK_TRY(Edn result, render_result(find, tuples, db, unknown, budget));
    return ResultTable::whole(find.kind(), std::move(result));
  }
  // Only variables, with a database to name keywords: no cell can fail,
  // and rendering draws no fuel.
  const size_t width = elems.size();
  ResultTableBuilder builder(find.kind(), width, *db, unknown);
  builder.reserve(tuples.size() * width);
  for (size_t i = 0; i < tuples.size(); ++i) {
    const auto tuple = tuples[i];
    // The tuple holds pointers to values owned elsewhere; add puts what it needs into the table,
    // so the result outlives them.
    for (size_t k = 0; k < width; ++k) builder.add(*tuple[k]);
  }
  return std::move(builder).finish();
}

}  // namespace tolvek_query
