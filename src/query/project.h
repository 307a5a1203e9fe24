// The result side of a query run: projection of the executor's rows onto
// the find (and :with) variables, grouping for aggregates, rendering of
// result cells as EDN, and the shape of the result.
//
//   rows --project--> distinct tuples --make_cells--> rows of Cells
//        --render_rows--> rows of Edn, sorted --shape_result--> result Edn
//
// Tuples are distinct and ordered by Value order; the :with values are part
// of every tuple, so rows that differ only in a :with variable stay apart
// (and count separately in an aggregate), then drop out of the result.
// Rendered rows are sorted again by Edn order and never deduplicated: two
// different values may render alike (a Ref and a Long of the same number).
//
// Pull elements render through pull::pull_with without a hydrator: sealed
// values they reach show as redacted markers whatever the class policy.
//
// Ownership: a Cell borrows its find element from the query tree, which
// must outlive it. Pure functions on the caller's thread; they read the
// database values and the run's unknown-keyword table and change nothing.
#pragma once

#include <span>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "edn/boundary_keywords.h"
#include "query/aggregate.h"
#include "query/edn_names.h"
#include "query/error.h"
#include "query/exec/ctx.h"
#include "query/exec/row.h"
#include "query/parse/ast.h"

namespace tolvek_query {

// One result cell before rendering: a find element with the value bound to
// its variable, or the result of an aggregate.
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

// The tuples (exec/ctx.h: one Value per variable) of `rows` over the variables of `find.elems()` followed by
// `with`: distinct, ascending in Value order. A row lacking one of the
// variables fails with Unbound naming it.
QResult<std::vector<Tuple>> project(const RowSet& rows, const FindSpec& find,
                                    std::span<const ast::Variable> with);

// The rows of cells for `tuples` (as project returns them). Without an
// aggregate element, one row per tuple. With one, one row per group of
// tuples sharing the values of the non-aggregate elements, groups in key
// order; no tuples give no rows.
QResult<std::vector<std::vector<Cell>>> make_cells(const FindSpec& find, std::vector<Tuple> tuples);

// One cell as EDN. Without a default database every cell fails with
// UnknownSource "$". `unknown` (may be null) names the run's unknown
// keywords. `fuel` (may be null) is the run's remaining budget, which a
// pull cell draws on (pull/pull.h).
QResult<Edn> cell_to_edn(const Cell& cell, const tolvek_db::Db* db, const boundary::UnknownKeywords* unknown,
                         uint64_t* fuel = nullptr);

// Renders every cell of every row (first error wins), then sorts the rows
// ascending by Edn order, element by element (stable). `fuel` as for
// cell_to_edn.
QResult<std::vector<std::vector<Edn>>> render_rows(const std::vector<std::vector<Cell>>& rows,
                                                   const tolvek_db::Db* db,
                                                   const boundary::UnknownKeywords* unknown,
                                                   uint64_t* fuel = nullptr);

// The result for the find kind: Rel a vector of row vectors, Coll a vector
// of first cells, Tuple the first row or nil, Scalar its first cell or nil.
Edn shape_result(FindSpec::Kind kind, std::vector<std::vector<Edn>> rows);

}  // namespace tolvek_query
