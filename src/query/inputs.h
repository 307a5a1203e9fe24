// Query inputs: the binding of a run's QInputs (input.h) to the :in list,
// giving the executor's starting rows.
//
// A run's inputs are matched to the query's :in entries by position. A
// database input serves a source binding ($, $name); every other binding
// takes an EDN argument, whose elements are converted to stored values
// (input_value) against the run's default database, lookup refs
// [:ident value] included. Keyword arguments the database never interned
// take ids from the run's table of unknown keywords, so two different ones
// stay different.
//
// Ownership: the binding functions borrow everything they are given and return rows
// that own their values. Thread safety: the functions run on the caller's
// thread and change only the unknown-
// keyword table they are handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "edn/boundary_keywords.h"
#include "query/edn_names.h"
#include "query/error.h"
#include "query/exec/ctx.h"
#include "query/exec/row.h"
#include "query/input.h"
#include "query/parse/ast.h"

namespace tolvek_query {

// The most rows the collection and relation inputs of one run may multiply
// out to. Each such input multiplies the rows bound so far by its element
// count; two inputs of a few hundred thousand elements each would ask for
// billions of rows and exhaust memory. One input alone is never refused
// (its elements are already in memory as EDN).
inline constexpr uint64_t kMaxInputRows = uint64_t{1} << 24;

// The stored value of one input element: its boundary conversion, else a
// lookup ref [:ident value] resolved against `db` (which must be present
// for that), else a Type error "cannot convert input {}". `db` is the
// run's default database and may be null; `unknown` may be null.
QResult<tolvek_core::Value> input_value(const tolvek_db::Db* db, const Edn& edn,
                                        boundary::UnknownKeywords* unknown = nullptr);

// The source map of a run: every (InSpec::Db, QInput::Db) position enters
// its source name; a later entry with the same name replaces an earlier
// one. Requires inputs.size() == in.size().
SourceMap source_map(std::span<const InSpec> in, std::span<const QInput> inputs);

// The starting rows and the rule set of a run.
struct BoundInputs {
  std::vector<Row> rows;
  std::vector<RuleDef> rules;
};

// Binds `inputs` to `in` in order, starting from one row of `width` empty
// slots. Elements convert against `db` (the default database, may be null)
// with `unknown` (may be null). A second rule-set input replaces the first.
// Requires inputs.size() == in.size().
QResult<BoundInputs> bind_inputs(std::span<const InSpec> in, std::span<const QInput> inputs, size_t width,
                                 const tolvek_db::Db* db, boundary::UnknownKeywords* unknown);

}  // namespace tolvek_query
