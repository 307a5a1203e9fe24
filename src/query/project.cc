#include "query/project.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "edn/rows.h"
#include "query/edn_names.h"
#include "query/exec/value_order.h"
#include "query/pull/pull.h"

namespace tolvek_query {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_core::Value;

namespace {

using exec::value_order;
using exec::value_order_key;

// Lexicographic order of two tuples of `width` values.
inline std::strong_ordering tuple_order(const Value* const* a, const Value* const* b, size_t width) {
  for (size_t i = 0; i < width; ++i)
    if (auto c = value_order(*a[i], *b[i]); c != 0) return c;
  return std::strong_ordering::equal;
}

// The positions of the `count` tuples of `width` values at t, in ascending
// tuple order. When every tuple's first value is of one kind with an order
// key, the sort compares those keys first and whole tuples only on a tie:
// a key read from the sort's own array instead of two values reached
// through two pointers.
std::vector<uint32_t> sorted_tuples(const Value* const* t, size_t count, size_t width) {
  const auto tuple_less = [t, width](uint32_t a, uint32_t b) {
    return tuple_order(t + size_t{a} * width, t + size_t{b} * width, width) < 0;
  };
  std::vector<uint32_t> order(count);
  struct Keyed {
    uint64_t key;
    uint32_t index;
  };
  std::vector<Keyed> keyed;
  const Value::Kind kind = width > 0 ? t[0]->kind() : Value::Kind::Sealed;
  keyed.reserve(count);
  for (size_t i = 0; i < count && width > 0; ++i) {
    const Value& first = *t[i * width];
    const std::optional<uint64_t> key = first.kind() == kind ? value_order_key(first) : std::nullopt;
    if (!key) break;
    keyed.push_back({*key, static_cast<uint32_t>(i)});
  }
  if (keyed.size() == count) {
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
      if (a.key != b.key) return a.key < b.key;
      return tuple_less(a.index, b.index);
    });
    for (size_t i = 0; i < count; ++i) order[i] = keyed[i].index;
    return order;
  }
  for (size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), tuple_less);
  return order;
}

}  // namespace

QResult<Projection> project(const RowSet& rows, const FindSpec& find, std::span<const ast::Variable> with) {
  std::vector<const ast::Variable*> vars;
  for (const FindElem& e : find.elems()) vars.push_back(&e.var);
  for (const ast::Variable& v : with) vars.push_back(&v);
  const size_t width = vars.size();

  Projection out;
  out.width_ = width;
  out.count_ = rows.size();
  out.values_.resize(rows.size() * width);
  const Value** at = out.values_.data();
  for (size_t i = 0; i < rows.size(); ++i) {
    const RowRef row = rows[i];
    for (const ast::Variable* var : vars) {
      const Value* v = row.get(var->slot);
      if (!v) return Err{QueryError::Unbound(var->name)};
      *at++ = v;
    }
  }
  // Value order is a strict total order, so sorted distinct tuples are the
  // ordered set. Rows arrive in Row order, so tuples of a find prefix are
  // often strictly ascending already; one linear pass proves it and saves
  // the sort.
  const Value* const* t = out.values_.data();
  size_t i = 1;
  while (i < out.count_ && tuple_order(t + (i - 1) * width, t + i * width, width) < 0) ++i;
  if (i >= out.count_) return out;

  const std::vector<uint32_t> order = sorted_tuples(t, out.count_, width);
  std::vector<const Value*> sorted;
  sorted.reserve(out.values_.size());
  size_t kept = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    const Value* const* tuple = t + size_t{order[k]} * width;
    if (kept > 0 && tuple_order(sorted.data() + (kept - 1) * width, tuple, width) == 0) continue;
    sorted.insert(sorted.end(), tuple, tuple + width);
    ++kept;
  }
  out.values_ = std::move(sorted);
  out.count_ = kept;
  return out;
}

QResult<std::vector<std::vector<Cell>>> make_cells(const FindSpec& find, const Projection& tuples) {
  const auto elems = find.elems();
  std::vector<std::vector<Cell>> out;
  // Group key: the non-aggregate find positions, in find order (never the
  // :with positions). Tuples arrive in set order and keep it in a group.
  // Groups are runs of a stable sort of tuple positions by key, which gives
  // the key order and the in-group order a map of keys would give. When the
  // key positions lead the tuple, set order is already key order.
  std::vector<size_t> key_pos;
  for (size_t i = 0; i < elems.size(); ++i)
    if (elems[i].kind != FindElem::Kind::Agg) key_pos.push_back(i);
  const auto key_cmp = [&](size_t a, size_t b) {
    for (size_t p : key_pos)
      if (auto c = value_order(*tuples[a][p], *tuples[b][p]); c != 0) return c;
    return std::strong_ordering::equal;
  };
  std::vector<size_t> order(tuples.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  bool key_is_prefix = true;
  for (size_t i = 0; i < key_pos.size(); ++i) key_is_prefix = key_is_prefix && key_pos[i] == i;
  if (!key_is_prefix) {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key_cmp(a, b) < 0; });
  }
  // Each group: [begin, end) of `order`.
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || key_cmp(order[i - 1], order[i]) != 0) groups.emplace_back(i, i);
    groups.back().second = i + 1;
  }

  out.reserve(groups.size());
  std::vector<Value> column;
  for (const auto& [begin, end] : groups) {
    std::vector<Cell> cells;
    cells.reserve(elems.size());
    for (size_t i = 0; i < elems.size(); ++i) {
      const FindElem& elem = elems[i];
      if (elem.kind != FindElem::Kind::Agg) {
        cells.push_back(Cell::Value(elem, *tuples[order[begin]][i]));
        continue;
      }
      column.clear();
      for (size_t k = begin; k < end; ++k) column.push_back(*tuples[order[k]][i]);
      TOLVEK_TRY(auto result, aggregate::apply(elem.name, elem.n, column));
      cells.push_back(Cell::Agg(std::move(result)));
    }
    out.push_back(std::move(cells));
  }
  return out;
}

namespace {

bool edn_less(const Edn& a, const Edn& b) { return a.cmp(b) < 0; }

// Edn order with the scalars results mostly hold (longs, strings) compared
// inline; same result as Edn::cmp for every pair.
inline std::strong_ordering cell_order(const Edn& a, const Edn& b) {
  if (a.kind() == b.kind()) {
    if (a.is(Edn::Kind::Long)) return a.long_value() <=> b.long_value();
    if (a.is(Edn::Kind::Str)) {
      const std::string_view x = a.text(), y = b.text();
      const size_t n = std::min(x.size(), y.size());
      const int c = n == 0 ? 0 : std::memcmp(x.data(), y.data(), n);
      if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
      return x.size() <=> y.size();
    }
  }
  return a.cmp(b);
}

// Edn order of two rendered rows of one result: element by element (the
// rows have the same length).
inline bool row_less(std::span<const Edn> a, std::span<const Edn> b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (auto c = cell_order(a[i], b[i]); c != 0) return c < 0;
  return false;
}

QResult<Edn> agg_to_edn(const AggResult& r, const tolvek_db::Db& db,
                        const boundary::UnknownKeywords* unknown) {
  if (r.kind() == AggResult::Kind::Value) return boundary::value_to_edn(db, r.value(), unknown);
  std::vector<Edn> items;
  items.reserve(r.values().size());
  for (const Value& v : r.values()) items.push_back(boundary::value_to_edn(db, v, unknown));
  if (r.kind() == AggResult::Kind::Coll) return Edn::Vector(std::move(items));
  // Distinct values may render alike (a Ref and a Long of one number): the
  // set is built from the rendered items.
  std::stable_sort(items.begin(), items.end(), edn_less);
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return Edn::Set(std::move(items));
}

QResult<Edn> pull_cell(const FindElem& elem, const Value& v, const tolvek_db::Db& db, RunBudget budget) {
  EntityId e;
  if (v.kind() == Value::Kind::Ref) {
    e = v.as_ref();
  } else if (v.kind() == Value::Kind::Long && v.as_long() >= 0) {
    e = EntityId(static_cast<uint64_t>(v.as_long()));
  } else {
    return Err{QueryError::Type("pull requires an entity-valued variable")};
  }
  // No hydrator: a pull inside :find opens nothing and shows protected
  // values redacted, legacy plaintext its class redacts included.
  return pull::pull_with(db, elem.pattern, e, nullptr, budget);
}

// A bound value as EDN: the kinds results mostly hold made here, as
// boundary::value_to_edn makes them, the others by it.
inline Edn plain_value_to_edn(const Value& value, const tolvek_db::Db& db,
                              const boundary::UnknownKeywords* unknown) {
  switch (value.kind()) {
    case Value::Kind::Long:
      return Edn::Long(value.as_long());
    case Value::Kind::Ref:
      return boundary::entity_to_edn(value.as_ref());
    case Value::Kind::Str:
      return Edn::Str(value.buffer());
    default:
      return boundary::value_to_edn(db, value, unknown);
  }
}

// A find element's value (a variable or pull element) as EDN.
QResult<Edn> value_to_edn(const FindElem& elem, const Value& value, const tolvek_db::Db* db,
                          const boundary::UnknownKeywords* unknown, RunBudget budget) {
  if (!db) return Err{QueryError::UnknownSource("$")};
  if (elem.kind == FindElem::Kind::Pull) return pull_cell(elem, value, *db, budget);
  return plain_value_to_edn(value, *db, unknown);
}

QResult<Edn> cell_to_edn(const Cell& cell, const tolvek_db::Db* db, const boundary::UnknownKeywords* unknown,
                         RunBudget budget) {
  if (!db) return Err{QueryError::UnknownSource("$")};
  if (cell.is_agg()) return agg_to_edn(cell.agg(), *db, unknown);
  const auto& [elem, value] = cell.value_cell();
  return value_to_edn(*elem, value, db, unknown, budget);
}

// Whether values of v's kind render as one Edn kind, one to one and in
// Value order, as v does: then a column of values of one such kind keeps
// its order when rendered. References do up to the largest long (higher
// ones all render as that long).
bool renders_in_order(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
    case Value::Kind::Long:
    case Value::Kind::Str:
      return true;
    case Value::Kind::Ref:
      return v.as_ref().raw() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    default:
      return false;
  }
}

// Whether the rows rendered from `tuples` (their first `width` values) are
// in Edn order without comparing them: tuples ascend in Value order, so
// their leading values never descend, and when every column holds values
// of one kind that renders in order, neither do the rendered rows.
bool tuples_render_in_order(const Projection& tuples, size_t width) {
  if (tuples.empty()) return true;
  const auto first = tuples[0];
  for (size_t k = 0; k < width; ++k)
    if (!renders_in_order(*first[k])) return false;
  for (size_t i = 1; i < tuples.size(); ++i) {
    const auto tuple = tuples[i];
    for (size_t k = 0; k < width; ++k)
      if (tuple[k]->kind() != first[k]->kind() || !renders_in_order(*tuple[k])) return false;
  }
  return true;
}

// Appends the `width` cells of row i to out (the first error ends it).
template <bool kFallible, typename CellFn>
QResult<void> append_cells(const CellFn& cell, size_t i, size_t width, std::vector<Edn>& out) {
  for (size_t k = 0; k < width; ++k) {
    if constexpr (kFallible) {
      TOLVEK_TRY(Edn e, cell(i, k));
      out.push_back(std::move(e));
    } else {
      out.push_back(cell(i, k));
    }
  }
  return {};
}

// The result of `count` rows of `width` cells, cell(i, k) rendering cell k
// of row i (an Edn, or a QResult whose first error ends it), in row order,
// then cell order. The rows are sorted by Edn order (a stable sort: rows
// that render alike keep their order) unless `in_order` says they are,
// then shaped for `kind`.
template <typename CellFn>
QResult<Edn> render_rows(FindSpec::Kind kind, size_t count, size_t width, bool in_order, const CellFn& cell) {
  constexpr bool kFallible = !std::is_same_v<std::invoke_result_t<const CellFn&, size_t, size_t>, Edn>;
  // Rows arrive in Value order, which renders in Edn order for most
  // results; the sort only runs when a pair is out of order.
  if (kind == FindSpec::Kind::Rel || kind == FindSpec::Kind::Tuple) {
    // The rows become vectors before the sort, which compares their items.
    // A relation's rows are made in one batch (one allocation for them
    // all); a tuple keeps one row of them, which must not keep the rest.
    std::vector<Edn> rows;
    if (kind == FindSpec::Kind::Rel) {
      std::vector<Edn> cells;
      cells.reserve(count * width);
      for (size_t i = 0; i < count; ++i) TOLVEK_CHECK(append_cells<kFallible>(cell, i, width, cells));
      rows = tolvek_edn::vector_rows(std::move(cells), count, width);
    } else {
      rows.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        std::vector<Edn> row;
        row.reserve(width);
        TOLVEK_CHECK(append_cells<kFallible>(cell, i, width, row));
        rows.push_back(Edn::Vector(std::move(row)));
      }
    }
    const auto less = [](const Edn& a, const Edn& b) { return row_less(a.items(), b.items()); };
    if (!in_order && !std::is_sorted(rows.begin(), rows.end(), less))
      std::stable_sort(rows.begin(), rows.end(), less);
    if (kind == FindSpec::Kind::Tuple) return rows.empty() ? Edn::Nil() : std::move(rows.front());
    return Edn::Vector(std::move(rows));
  }
  // Coll and Scalar: one element, so a row is its first cell (nil when a
  // find has none).
  std::vector<Edn> firsts;
  firsts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Edn first;
    for (size_t k = 0; k < width; ++k) {
      if constexpr (kFallible) {
        TOLVEK_TRY(Edn e, cell(i, k));
        if (k == 0) first = std::move(e);
      } else {
        Edn e = cell(i, k);
        if (k == 0) first = std::move(e);
      }
    }
    firsts.push_back(std::move(first));
  }
  const auto less = [](const Edn& a, const Edn& b) { return cell_order(a, b) < 0; };
  if (!in_order && !std::is_sorted(firsts.begin(), firsts.end(), less))
    std::stable_sort(firsts.begin(), firsts.end(), less);
  if (kind == FindSpec::Kind::Scalar) return firsts.empty() ? Edn::Nil() : std::move(firsts.front());
  return Edn::Vector(std::move(firsts));
}

}  // namespace

QResult<Edn> render_result(const FindSpec& find, const Projection& tuples, const tolvek_db::Db* db,
                           const boundary::UnknownKeywords* unknown, RunBudget budget) {
  const auto elems = find.elems();
  const size_t width = elems.size();
  const auto has = [&](FindElem::Kind kind) {
    return std::any_of(elems.begin(), elems.end(), [kind](const FindElem& e) { return e.kind == kind; });
  };
  if (has(FindElem::Kind::Agg)) {
    TOLVEK_TRY(const auto rows, make_cells(find, tuples));
    return render_rows(find.kind(), rows.size(), width, false,
                       [&](size_t i, size_t k) { return cell_to_edn(rows[i][k], db, unknown, budget); });
  }
  if (!db || has(FindElem::Kind::Pull)) {
    return render_rows(find.kind(), tuples.size(), width, false, [&](size_t i, size_t k) {
      return value_to_edn(elems[k], *tuples[i][k], db, unknown, budget);
    });
  }
  // Only variables, with a database to name keywords: no cell can fail.
  return render_rows(find.kind(), tuples.size(), width, tuples_render_in_order(tuples, width),
                     [&](size_t i, size_t k) { return plain_value_to_edn(*tuples[i][k], *db, unknown); });
}

}  // namespace tolvek_query
