#include "query/project.h"

#include <algorithm>
#include <utility>

#include "query/edn_names.h"
#include "query/pull/pull.h"

namespace tolvek_query {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_core::Value;

namespace {

// Value order with the fixed-width variants compared inline (projection
// and grouping sort tens of thousands of tuples); same result as Value's
// operator<=> for every pair.
inline std::strong_ordering value_order(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return a.index() <=> b.index();
  switch (a.kind()) {
    case Value::Kind::Long:
      return a.as_long() <=> b.as_long();
    case Value::Kind::Ref:
      return a.as_ref().raw() <=> b.as_ref().raw();
    case Value::Kind::Keyword:
      return a.as_keyword() <=> b.as_keyword();
    default:
      return a <=> b;
  }
}

// Lexicographic order of tuples, as std::vector's operator< orders them
// (a function object, so the sort inlines it).
struct TupleLess {
  bool operator()(const Tuple& a, const Tuple& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
      if (auto c = value_order(a[i], b[i]); c != 0) return c < 0;
    return a.size() < b.size();
  }
};
constexpr TupleLess tuple_less;

// The rows by index: row_at(i) has get(slot).
template <typename Rows>
QResult<std::vector<Tuple>> project_rows(size_t count, const Rows& row_at, const FindSpec& find,
                                         std::span<const ast::Variable> with) {
  std::vector<const ast::Variable*> vars;
  for (const FindElem& e : find.elems()) vars.push_back(&e.var);
  for (const ast::Variable& v : with) vars.push_back(&v);

  std::vector<Tuple> tuples;
  tuples.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const auto& row = row_at(i);
    Tuple t;
    t.reserve(vars.size());
    for (const ast::Variable* var : vars) {
      const Value* v = row.get(var->slot);
      if (!v) return Err{QueryError::Unbound(var->name)};
      t.push_back(*v);
    }
    tuples.push_back(std::move(t));
  }
  // Value order is a strict total order, so sort + unique is the ordered set.
  // Rows arrive in Row order, so tuples of a find prefix are often strictly
  // ascending already; one linear pass proves it and saves the sort.
  const auto not_ascending = [](const Tuple& a, const Tuple& b) { return !tuple_less(a, b); };
  if (std::adjacent_find(tuples.begin(), tuples.end(), not_ascending) == tuples.end()) return tuples;
  std::sort(tuples.begin(), tuples.end(), tuple_less);
  tuples.erase(std::unique(tuples.begin(), tuples.end()), tuples.end());
  return tuples;
}

}  // namespace

QResult<std::vector<Tuple>> project(const RowSet& rows, const FindSpec& find,
                                    std::span<const ast::Variable> with) {
  return project_rows(
      rows.size(), [&](size_t i) { return rows[i]; }, find, with);
}

QResult<std::vector<std::vector<Cell>>> make_cells(const FindSpec& find, std::vector<Tuple> tuples) {
  const auto elems = find.elems();
  const bool grouped = std::any_of(elems.begin(), elems.end(),
                                   [](const FindElem& e) { return e.kind == FindElem::Kind::Agg; });
  std::vector<std::vector<Cell>> out;

  if (!grouped) {
    out.reserve(tuples.size());
    for (Tuple& t : tuples) {
      std::vector<Cell> cells;
      cells.reserve(elems.size());
      for (size_t i = 0; i < elems.size(); ++i) cells.push_back(Cell::Value(elems[i], std::move(t[i])));
      out.push_back(std::move(cells));
    }
    return out;
  }

  // Group key: the non-aggregate find positions, in find order (never the
  // :with positions). Tuples arrive in set order and keep it in a group.
  // Groups are runs of a stable sort of tuple positions by key, which gives
  // the key order and the in-group order a map of keys would give. When the
  // key positions lead the tuple, set order is already key order.
  std::vector<size_t> key_pos;
  for (size_t i = 0; i < elems.size(); ++i)
    if (elems[i].kind != FindElem::Kind::Agg) key_pos.push_back(i);
  const auto key_cmp = [&](const Tuple& a, const Tuple& b) {
    for (size_t p : key_pos)
      if (auto c = value_order(a[p], b[p]); c != 0) return c;
    return std::strong_ordering::equal;
  };
  std::vector<size_t> order(tuples.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  bool key_is_prefix = true;
  for (size_t i = 0; i < key_pos.size(); ++i) key_is_prefix = key_is_prefix && key_pos[i] == i;
  if (!key_is_prefix) {
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return key_cmp(tuples[a], tuples[b]) < 0; });
  }
  // Each group: [begin, end) of `order`.
  std::vector<std::pair<size_t, size_t>> groups;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || key_cmp(tuples[order[i - 1]], tuples[order[i]]) != 0) groups.emplace_back(i, i);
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
        cells.push_back(Cell::Value(elem, tuples[order[begin]][i]));
        continue;
      }
      column.clear();
      for (size_t k = begin; k < end; ++k) column.push_back(tuples[order[k]][i]);
      TOLVEK_TRY(auto result, aggregate::apply(elem.name, elem.n, column));
      cells.push_back(Cell::Agg(std::move(result)));
    }
    out.push_back(std::move(cells));
  }
  return out;
}

namespace {

bool edn_less(const Edn& a, const Edn& b) { return a.cmp(b) < 0; }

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

QResult<Edn> pull_cell(const FindElem& elem, const Value& v, const tolvek_db::Db& db, uint64_t* fuel) {
  EntityId e;
  if (v.kind() == Value::Kind::Ref) {
    e = v.as_ref();
  } else if (v.kind() == Value::Kind::Long && v.as_long() >= 0) {
    e = EntityId(static_cast<uint64_t>(v.as_long()));
  } else {
    return Err{QueryError::Type("pull requires an entity-valued variable")};
  }
  // No hydrator: a pull inside :find shows protected values redacted.
  return pull::pull_with(db, elem.pattern, e, nullptr, fuel);
}

}  // namespace

QResult<Edn> cell_to_edn(const Cell& cell, const tolvek_db::Db* db, const boundary::UnknownKeywords* unknown,
                         uint64_t* fuel) {
  if (!db) return Err{QueryError::UnknownSource("$")};
  if (cell.is_agg()) return agg_to_edn(cell.agg(), *db, unknown);
  const auto& [elem, value] = cell.value_cell();
  if (elem->kind == FindElem::Kind::Pull) return pull_cell(*elem, value, *db, fuel);
  return boundary::value_to_edn(*db, value, unknown);
}

QResult<std::vector<std::vector<Edn>>> render_rows(const std::vector<std::vector<Cell>>& rows,
                                                   const tolvek_db::Db* db,
                                                   const boundary::UnknownKeywords* unknown, uint64_t* fuel) {
  std::vector<std::vector<Edn>> out;
  out.reserve(rows.size());
  for (const auto& cells : rows) {
    std::vector<Edn> rendered;
    rendered.reserve(cells.size());
    for (const Cell& c : cells) {
      TOLVEK_TRY(auto e, cell_to_edn(c, db, unknown, fuel));
      rendered.push_back(std::move(e));
    }
    out.push_back(std::move(rendered));
  }
  const auto row_less = [](const std::vector<Edn>& a, const std::vector<Edn>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), edn_less);
  };
  // Rows arrive in Value order, which renders in Edn order for most
  // results; a stable sort leaves sorted input as it is, so skip it then.
  if (!std::is_sorted(out.begin(), out.end(), row_less)) std::stable_sort(out.begin(), out.end(), row_less);
  return out;
}

Edn shape_result(FindSpec::Kind kind, std::vector<std::vector<Edn>> rows) {
  switch (kind) {
    case FindSpec::Kind::Rel: {
      std::vector<Edn> items;
      items.reserve(rows.size());
      for (auto& r : rows) items.push_back(Edn::Vector(std::move(r)));
      return Edn::Vector(std::move(items));
    }
    case FindSpec::Kind::Coll: {
      std::vector<Edn> items;
      items.reserve(rows.size());
      for (auto& r : rows) items.push_back(r.empty() ? Edn() : std::move(r.front()));
      return Edn::Vector(std::move(items));
    }
    case FindSpec::Kind::Tuple:
      return rows.empty() ? Edn::Nil() : Edn::Vector(std::move(rows.front()));
    case FindSpec::Kind::Scalar:
      if (rows.empty() || rows.front().empty()) return Edn::Nil();
      return std::move(rows.front().front());
  }
  return Edn::Nil();
}

}  // namespace tolvek_query
