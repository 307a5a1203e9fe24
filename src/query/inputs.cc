/*
 * Turns the arguments of a query run into starting rows by growing a row table from left to right
 * over the :in list. Scalars and tuples write their slots into each row already there, while
 * collections and relations replace the table with its product with their elements. Elements reach
 * stored form through input_value, which falls back to lookup_ref for a [keyword value] vector.
 * The first failure ends the binding, and its error is returned in place of the rows.
 */
#include "query/inputs.h"

#include <utility>

#include "query/coerce.h"
#include "query/edn_names.h"
#include "query/parse/parse.h"

namespace tolvek_query {

using tolvek_core::Err;
using tolvek_core::Value;

std::string QInput::debug() const {
  if (kind_ == Kind::Edn) return "Edn(" + edn_.debug() + ")";
  return "Db(Db { basis_t: " + std::to_string(db_->basis_t()) + ", view: " + db_->view().debug() + ", .. })";
}

namespace {

// Expects the shape that input_value has checked: two items, the first a keyword. The second goes
// straight to edn_to_value, so a lookup ref nested in it is not resolved here.
QResult<Value> lookup_ref(const tolvek_db::Db& db, const Edn& ref, boundary::UnknownKeywords* unknown) {
  const auto items = ref.items();
  const auto attr = db.idents().entid(items[0].keyword_value());
  if (!attr) return Err{QueryError::UnknownIdent(items[0].keyword_value())};
  auto value = boundary::edn_to_value(&db, items[1], unknown);
  if (!value) return Err{QueryError::Type("bad lookup ref value " + items[1].display())};
  // Coercion to the attribute's declared type comes before the lookup, so that the search uses the
  // coerced form; without a schema entry the converted value is used as it is.
  if (const auto* def = db.schema().get(*attr)) *value = exec::coerce_for_type(*value, def->value_type);
  const auto entity = db.lookup(*attr, *value);
  if (!entity) return Err{QueryError::Type("lookup ref " + ref.display() + " did not resolve")};
  return Value::Ref(*entity);
}

QResult<std::vector<Value>> convert_all(const tolvek_db::Db* db, std::span<const Edn> items,
                                        boundary::UnknownKeywords* unknown) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const Edn& item : items) {
    TOLVEK_TRY(auto v, input_value(db, item, unknown));
    out.push_back(std::move(v));
  }
  return out;
}

// Sets `slots` to `values` (same length) in every row.
void set_all(std::vector<Row>& rows, std::span<const ast::Variable> vars, std::span<const Value> values) {
  for (Row& row : rows)
    for (size_t i = 0; i < vars.size(); ++i) row.set(vars[i].slot, values[i]);
}

// Replaces the rows by one row per (row, tuple) pair, rows as the outer
// loop. Each tuple holds one value per variable.
QResult<void> multiply(std::vector<Row>& rows, std::span<const ast::Variable> vars,
                       const std::vector<std::vector<Value>>& tuples) {
  const uint64_t r = rows.size(), n = tuples.size();
  // Dividing keeps the test free of the overflow that r * n could have. With n = 4096 the quotient
  // is 4096, so 4096 rows pass and give exactly 16777216, while 4097 are refused. With n = 0 the
  // && stops before the division, and the product is an empty table.
  if (r > 1 && n > 1 && (r > kMaxInputRows / n)) {
    return Err{QueryError::Unsupported("inputs bind more than " + std::to_string(kMaxInputRows) + " rows")};
  }
  std::vector<Row> out;
  out.reserve(r * n);
  for (const Row& row : rows) {
    for (const auto& tuple : tuples) {
      Row copy = row;
      for (size_t i = 0; i < vars.size(); ++i) copy.set(vars[i].slot, tuple[i]);
      out.push_back(std::move(copy));
    }
  }
  rows = std::move(out);
  return {};
}

}  // namespace

QResult<Value> input_value(const tolvek_db::Db* db, const Edn& edn, boundary::UnknownKeywords* unknown) {
  // The plain conversion goes first, so a vector is treated as a lookup ref only when that
  // conversion yields nothing.
  if (auto v = boundary::edn_to_value(db, edn, unknown)) return std::move(*v);
  // Tuples, collections and relations accept lists as well as vectors; a
  // lookup ref must be a vector, so (:a/b 1) stays an unconvertible list.
  if (db && edn.is(Edn::Kind::Vector) && edn.items().size() == 2 && edn.items()[0].is(Edn::Kind::Keyword)) {
    return lookup_ref(*db, edn, unknown);
  }
  return Err{QueryError::Type("cannot convert input " + edn.display())};
}

SourceMap source_map(std::span<const InSpec> in, std::span<const QInput> inputs) {
  SourceMap sources;
  for (size_t i = 0; i < in.size() && i < inputs.size(); ++i) {
    if (in[i].kind == InSpec::Kind::Db && inputs[i].is_db()) sources[in[i].source] = inputs[i].db();
  }
  return sources;
}

QResult<BoundInputs> bind_inputs(std::span<const InSpec> in, std::span<const QInput> inputs, size_t width,
                                 const tolvek_db::Db* db, boundary::UnknownKeywords* unknown) {
  BoundInputs out;
  // This empty row is the seed: set_all and multiply work on rows that exist, so from an empty
  // table nothing could be bound.
  out.rows.emplace_back(width);
  for (size_t i = 0; i < in.size() && i < inputs.size(); ++i) {
    const InSpec& spec = in[i];
    const QInput& input = inputs[i];
    // Rejects a mismatch in both directions, so past this point arg is a real argument for each
    // kind but Db, whose case never reads it.
    if ((spec.kind == InSpec::Kind::Db) != input.is_db()) {
      return Err{
          QueryError::Type("input does not fit :in specification " + spec.debug() + ": " + input.debug())};
    }
    const Edn& arg = input.edn();
    switch (spec.kind) {
      case InSpec::Kind::Db:
        break;
      case InSpec::Kind::Rules: {
        TOLVEK_TRY(out.rules, ast::parse_rules(arg));
        break;
      }
      case InSpec::Kind::Scalar: {
        TOLVEK_TRY(const Value v, input_value(db, arg, unknown));
        set_all(out.rows, spec.vars, std::span(&v, 1));
        break;
      }
      case InSpec::Kind::Tuple: {
        if (!ast::is_seq(arg))
          return Err{QueryError::Type("tuple input requires a vector, got " + arg.display())};
        // set_all reads one value per variable by index, so a length mismatch has to stop here.
        if (arg.items().size() != spec.vars.size())
          return Err{QueryError::Arity("tuple input arity mismatch")};
        TOLVEK_TRY(const auto values, convert_all(db, arg.items(), unknown));
        set_all(out.rows, spec.vars, values);
        break;
      }
      case InSpec::Kind::Coll: {
        if (!ast::is_seq(arg)) {
          return Err{QueryError::Type("collection input requires a vector, got " + arg.display())};
        }
        std::vector<std::vector<Value>> tuples;
        tuples.reserve(arg.items().size());
        for (const Edn& item : arg.items()) {
          TOLVEK_TRY(auto v, input_value(db, item, unknown));
          tuples.push_back({std::move(v)});
        }
        // Starting from one row with ?x = 1, the elements 10 and 20 give the rows (1, 10) and (1,
        // 20). An empty collection leaves no rows, yet later inputs are still converted and
        // checked.
        TOLVEK_CHECK(multiply(out.rows, spec.vars, tuples));
        break;
      }
      case InSpec::Kind::Rel: {
        if (!ast::is_seq(arg)) {
          return Err{QueryError::Type("relation input requires a vector, got " + arg.display())};
        }
        std::vector<std::vector<Value>> tuples;
        tuples.reserve(arg.items().size());
        for (const Edn& tuple : arg.items()) {
          if (!ast::is_seq(tuple)) return Err{QueryError::Type("relation input requires tuples")};
          if (tuple.items().size() != spec.vars.size()) {
            return Err{QueryError::Arity("relation input arity mismatch")};
          }
          TOLVEK_TRY(auto values, convert_all(db, tuple.items(), unknown));
          tuples.push_back(std::move(values));
        }
        TOLVEK_CHECK(multiply(out.rows, spec.vars, tuples));
        break;
      }
    }
  }
  return out;
}

}  // namespace tolvek_query
