// ResultTable: a query's result in a compact owned form, for a caller that
// builds its own representation of the rows (the Python bridge) instead of
// walking the EDN tree render_result makes, and may do so later on another
// thread.
//
// Two forms. A table of rows: `rows() x width()` cells, in result order,
// shaped by kind() as render_result shapes its rows (Rel all rows, Coll
// the first cell of each row, Tuple the first row or nil, Scalar the first
// cell or nil; a table of Tuple or Scalar keeps at most its first row).
// A cell is a long (references render as longs), a boolean, a text, or
// any other rendered value (keywords, instants, uuids, doubles, ...) held
// as EDN; each distinct keyword is held once and its cells share its
// index, so a consumer may build one object per index. Or the whole result
// as one EDN value, for the results the table form does not cover
// (aggregates, pulls, no default database).
//
// to_edn() gives exactly the EDN render_result gives for the same query.
//
// Ownership: owns its texts (shared buffers) and values; borrows nothing.
// A plain value; any thread, immutable once made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/shared_bytes.h"
#include "edn/edn.h"
#include "query/parse/ast.h"

namespace tolvek_query {

class ResultTable {
 public:
  enum class CellKind : uint8_t { Long, Bool, Text, Other };
  struct Cell {
    CellKind kind;
    union {
      int64_t number;  // Long
      bool flag;       // Bool
      uint32_t index;  // Text: into texts(); Other: into others()
    };
  };

  // Texts this long or longer are held once per buffer, their cells
  // sharing one index; a shorter text has an index of its own per cell.
  static constexpr size_t kMinSharedText = 16;

  // The whole result as one value.
  static ResultTable whole(FindSpec::Kind kind, tolvek_edn::Edn result);

  FindSpec::Kind kind() const { return kind_; }
  bool is_whole() const { return whole_; }
  // The whole result (is_whole() only).
  const tolvek_edn::Edn& whole_edn() const { return whole_edn_; }

  size_t width() const { return width_; }
  size_t rows() const { return width_ == 0 ? 0 : cells_.size() / width_; }
  std::span<const Cell> row(size_t i) const { return {cells_.data() + i * width_, width_}; }
  std::span<const tolvek_core::SharedBytes> texts() const { return texts_; }
  std::span<const tolvek_edn::Edn> others() const { return others_; }

  // The rendered value of one cell.
  tolvek_edn::Edn cell_edn(const Cell& cell) const;
  // The result as render_result makes it.
  tolvek_edn::Edn to_edn() const;

 private:
  friend class ResultTableBuilder;
  FindSpec::Kind kind_ = FindSpec::Kind::Rel;
  bool whole_ = false;
  tolvek_edn::Edn whole_edn_;
  size_t width_ = 0;
  std::vector<Cell> cells_;
  std::vector<tolvek_core::SharedBytes> texts_;
  std::vector<tolvek_edn::Edn> others_;
};

}  // namespace tolvek_query
