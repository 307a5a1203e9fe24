// The result side of a query run: projection of the executor's rows onto
// the find (and :with) variables, grouping for aggregates, rendering of
// result cells as EDN, and the shape of the result.
//
//   rows --project--> distinct tuples --render_result--> result Edn
//
// Tuples are distinct and ordered by Value order; the :with values are part
// of every tuple, so rows that differ only in a :with variable stay apart
// (and count separately in an aggregate), then drop out of the result.
// Without an aggregate each tuple renders as one result row; with one, each
// group of tuples does (make_cells). Rendered rows are sorted again by Edn
// order and never deduplicated: two different values may render alike (a
// Ref and a Long of the same number).
//
// Pull elements render through pull::pull_with without a hydrator: sealed
// values they reach, and legacy plaintext their class redacts, show as
// redacted markers whatever the class's missing-key policy.
//
// Ownership: a Projection borrows the values of the row set it was made
// from, which must outlive it and stay unchanged; a Cell borrows its find
// element from the query tree, which must outlive it. Pure functions on the
// caller's thread; they read the database values and the run's
// unknown-keyword table and change nothing.
#pragma once

#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "edn/boundary_keywords.h"
#include "query/aggregate.h"
#include "query/budget.h"
#include "query/edn_names.h"
#include "query/error.h"
#include "query/exec/ctx.h"
#include "query/exec/row.h"
#include "query/parse/ast.h"
#include "query/result_table.h"

namespace tolvek_query {

// The distinct tuples of a row set over some of its variables, ascending
// in Value order: tuple i is width() pointers to the bound values of one
// row, in variable order. One buffer for all tuples; nothing is copied out
// of the rows.
class Projection {
 public:
  size_t width() const { return width_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::span<const tolvek_core::Value* const> operator[](size_t i) const {
    return {values_.data() + i * width_, width_};
  }

 private:
  friend QResult<Projection> project(const RowSet& rows, const FindSpec& find,
                                     std::span<const ast::Variable> with);
  size_t width_ = 0;
  size_t count_ = 0;
  std::vector<const tolvek_core::Value*> values_;
};

// The tuples of `rows` over the variables of `find.elems()` followed by
// `with`. A row lacking one of the variables fails with Unbound naming it
// (the first such row, its first such variable).
QResult<Projection> project(const RowSet& rows, const FindSpec& find, std::span<const ast::Variable> with);

// One result cell of a grouped find before rendering: a find element with
// the value bound to its variable, or the result of an aggregate.
class Cell {
 public:
  struct ValueCell {
    const FindElem* elem;  // borrowed from the query
    tolvek_core::Value value;
  };

  static Cell Value(const FindElem& elem, tolvek_core::Value v) {
    return Cell(Payload(std::in_place_index<0>, ValueCell{&elem, std::move(v)}));
  }
  static Cell Agg(AggResult r) { return Cell(Payload(std::in_place_index<1>, std::move(r))); }

  bool is_agg() const { return payload_.index() == 1; }
  const ValueCell& value_cell() const { return std::get<0>(payload_); }
  const AggResult& agg() const { return std::get<1>(payload_); }

 private:
  using Payload = std::variant<ValueCell, AggResult>;
  explicit Cell(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

// The rows of cells of a find with an aggregate element: one row per group
// of tuples sharing the values of the non-aggregate elements, groups in key
// order; no tuples give no rows.
QResult<std::vector<std::vector<Cell>>> make_cells(const FindSpec& find, const Projection& tuples);

// The query's result from its tuples: every result row rendered cell by
// cell (first error wins), the rows sorted ascending by Edn order, element
// by element (stable), then shaped for the find kind: Rel a vector of row
// vectors, Coll a vector of first cells, Tuple the first row or nil, Scalar
// its first cell or nil. Without a default database every cell fails with
// UnknownSource "$". `unknown` (may be null) names the run's unknown
// keywords. `budget` is the run's (budget.h), which a pull cell draws on
// (pull/pull.h); a default one charges nothing.
QResult<Edn> render_result(const FindSpec& find, const Projection& tuples, const tolvek_db::Db* db,
                           const boundary::UnknownKeywords* unknown, RunBudget budget = {});

// The same result as a ResultTable (result_table.h): a table of rows when
// every find element is a variable and there is a default database, else
// render_result's value whole. Same errors and budget as render_result.
QResult<ResultTable> render_table(const FindSpec& find, const Projection& tuples, const tolvek_db::Db* db,
                                  const boundary::UnknownKeywords* unknown, RunBudget budget = {});

}  // namespace tolvek_query
