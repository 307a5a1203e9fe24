/*
 * Computes one aggregate over a column of query values. The entry point, apply, picks the
 * computation by name and optional count, and the helpers do the arithmetic, ordering and removal
 * of duplicates. Aggregates that calculate or pick by order refuse a column with sealed values up
 * front, while the counting, distinct and sample ones accept it. Distinct values pass through
 * sort_values before they are returned or counted, so an ordering error can surface there too.
 * Unsuitable input comes back as a QueryError.
 */
#include "query/aggregate.h"

#include <algorithm>
#include <cmath>

#include "query/builtins/builtins.h"
#include "query/stable_sort.h"

namespace tolvek_query {

std::string AggResult::debug() const {
  switch (kind()) {
    case Kind::Value:
      return "Value(" + value().debug() + ")";
    case Kind::Coll:
      return "Coll(" + tolvek_core::debug(values()) + ")";
    case Kind::Set:
      return "Set(" + tolvek_core::debug(values()) + ")";
  }
  return {};
}

namespace aggregate {

namespace {

using tolvek_core::Err;

QueryError unknown(std::string_view name) {
  return QueryError::Unsupported("unknown aggregate (" + std::string(name) + " \xE2\x80\xA6)");
}

QueryError no_values(std::string_view name) { return QueryError::Type(std::string(name) + " of no values"); }

// The answer points into the column and is valid only as long as the column's values are; null
// means none is sealed.
const Value* first_sealed(std::span<const Value> column) {
  for (const Value& v : column) {
    if (v.kind() == Value::Kind::Sealed) return &v;
  }
  return nullptr;
}

// min / max without a count: the first of equal values stays.
QResult<AggResult> extremum(std::string_view name, std::span<const Value> column) {
  if (column.empty()) return Err{no_values(name)};
  const bool want_min = name == "min";
  size_t best = 0;
  for (size_t i = 1; i < column.size(); ++i) {
    // An error from compare ends the aggregate. A column of one value is never compared, so that
    // value is returned whatever its kind.
    TOLVEK_TRY(const std::weak_ordering c, builtins::compare(column[i], column[best]));
    if (want_min ? c < 0 : c > 0) best = i;
  }
  return AggResult::Value(column[best]);
}

// Shared by min, max and sample, all working on the sorted distinct values; sample is therefore
// deterministic and takes the same values as min. A count larger than the number of distinct
// values gives all of them.
QResult<AggResult> counted(std::string_view name, int64_t n, std::span<const Value> column) {
  if (n < 0) return Err{QueryError::Arity("(" + std::string(name) + " n ?x) requires a positive count")};
  TOLVEK_TRY(std::vector<Value> distinct, distinct_sorted(column));
  const size_t take = std::min(distinct.size(), static_cast<size_t>(static_cast<uint64_t>(n)));
  if (name == "max") {
    // The largest values sit at the end, and the result stays ascending. For 5, 1, 3, 3 and n = 2
    // the distinct values are 1, 3, 5, so max keeps 3, 5 and min keeps 1, 3.
    distinct.erase(distinct.begin(), distinct.end() - static_cast<ptrdiff_t>(take));
  } else {
    distinct.resize(take);
  }
  return AggResult::Coll(std::move(distinct));
}

// Population variance: the squared distances are divided by the count, not by the count less one.
// The values 1 and 3 have mean 2 and squares adding up to 2, so the answer is 1. The mean must be
// known first, hence the second pass.
QResult<double> variance(std::string_view name, std::span<const Value> column) {
  if (column.empty()) return Err{no_values(name)};
  std::vector<double> xs;
  xs.reserve(column.size());
  for (const Value& v : column) {
    TOLVEK_TRY(const double x, as_f64(v));
    xs.push_back(x);
  }
  double sum = 0;
  for (double x : xs) sum += x;
  const double count = static_cast<double>(xs.size());
  const double mean = sum / count;
  double squares = 0;
  for (double x : xs) squares += (x - mean) * (x - mean);
  return squares / count;
}

}  // namespace

QResult<double> as_f64(const Value& v) {
  // Longs beyond 2^53 in magnitude may be rounded here.
  if (v.kind() == Value::Kind::Long) return static_cast<double>(v.as_long());
  if (v.kind() == Value::Kind::Double) return v.as_double().value();
  return Err{QueryError::Type("aggregate requires numbers")};
}

// Longs are added exactly and apart from the doubles, so the answer stays a Long unless a Double
// was seen: 1, 2 and 0.5 give 3 + 0.5 = 3.5. An empty column gives Long 0. Overflow of the long
// part is an error even when doubles are present.
QResult<Value> numeric_sum(std::span<const Value> column) {
  int64_t longs = 0;
  double doubles = 0;
  bool saw_double = false;
  for (const Value& v : column) {
    if (v.kind() == Value::Kind::Long) {
      if (__builtin_add_overflow(longs, v.as_long(), &longs)) return Err{QueryError::Type("sum overflowed")};
    } else if (v.kind() == Value::Kind::Double) {
      doubles += v.as_double().value();
      saw_double = true;
    } else {
      return Err{QueryError::Type("sum requires numbers")};
    }
  }
  if (!saw_double) return Value::Long(longs);
  return Value::Double(static_cast<double>(longs) + doubles);
}

QResult<void> sort_values(std::vector<Value>& values) {
  // One sealed value is enough to switch the whole column to the natural order, which needs no
  // error path.
  if (first_sealed(values) != nullptr) {
    stable_merge_sort(values, [](const Value& a, const Value& b) { return a < b; });
    return {};
  }
  // The sort's comparator can only answer true or false, so a comparison error has to be found
  // before sorting. Neighbours are checked in their input order.
  for (size_t i = 1; i < values.size(); ++i) {
    const auto c = builtins::compare(values[i - 1], values[i]);
    if (!c.ok()) return Err{c.error()};
  }
  stable_merge_sort(values, [](const Value& a, const Value& b) {
    const auto c = builtins::compare(a, b);
    return c.ok() && *c < 0;
  });
  return {};
}

QResult<std::vector<Value>> distinct_sorted(std::span<const Value> column) {
  // First appearances via a sort by the natural (total) order instead of a
  // quadratic scan; the kept values then return to column order.
  std::vector<size_t> idx(column.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  // Stability matters: within a run of equal values the indexes stay ascending, so the first of
  // the run is the earliest appearance. For 3, 1, 3 the order is 1, 0, 2, and index 2 is then
  // dropped as a repeat of index 0.
  stable_merge_sort(idx, [&](size_t a, size_t b) { return column[a] < column[b]; });
  std::vector<size_t> firsts;
  for (size_t k = 0; k < idx.size(); ++k) {
    if (k == 0 || !(column[idx[k]] == column[idx[k - 1]])) firsts.push_back(idx[k]);
  }
  std::sort(firsts.begin(), firsts.end());  // plain integers: a strict weak order
  std::vector<Value> kept;
  kept.reserve(firsts.size());
  for (size_t i : firsts) kept.push_back(column[i]);
  TOLVEK_CHECK(sort_values(kept));
  return kept;
}

QResult<AggResult> apply(std::string_view name, std::optional<int64_t> n, std::span<const Value> column) {
  static constexpr std::string_view kRejectSealed[] = {"min",    "max",      "sum",   "avg",
                                                       "median", "variance", "stddev"};
  // This comes before the checks for an empty column, a count or the value kinds, so a sealed
  // value decides the error for these names.
  if (std::find(std::begin(kRejectSealed), std::end(kRejectSealed), name) != std::end(kRejectSealed)) {
    if (const Value* s = first_sealed(column))
      return Err{QueryError::ProtectionClassLocked(s->sealed_class())};
  }
  if (name == "min" || name == "max") {
    if (n) return counted(name, *n, column);
    return extremum(name, column);
  }
  if (name == "sample") {
    if (!n) return Err{unknown(name)};
    return counted(name, *n, column);
  }
  // Only min, max and sample take a count; any name below that is given one is reported as
  // unknown.
  if (n) return Err{unknown(name)};
  if (name == "count") return AggResult::Value(Value::Long(static_cast<int64_t>(column.size())));
  if (name == "count-distinct") {
    TOLVEK_TRY(const std::vector<Value> distinct, distinct_sorted(column));
    return AggResult::Value(Value::Long(static_cast<int64_t>(distinct.size())));
  }
  if (name == "distinct") {
    TOLVEK_TRY(std::vector<Value> distinct, distinct_sorted(column));
    return AggResult::Set(std::move(distinct));
  }
  if (name == "sum") {
    TOLVEK_TRY(Value sum, numeric_sum(column));
    return AggResult::Value(std::move(sum));
  }
  if (name == "avg") {
    if (column.empty()) return Err{QueryError::Type("avg of no values")};
    double sum = 0;
    // Adds as doubles instead of calling numeric_sum, so large longs cannot cause an overflow
    // error and the answer is a Double even for longs.
    for (const Value& v : column) {
      TOLVEK_TRY(const double x, as_f64(v));
      sum += x;
    }
    return AggResult::Value(Value::Double(sum / static_cast<double>(column.size())));
  }
  if (name == "median") {
    if (column.empty()) return Err{QueryError::Type("median of no values")};
    std::vector<Value> sorted(column.begin(), column.end());
    TOLVEK_CHECK(sort_values(sorted));
    // Takes the lower middle value for an even count: with 1, 2, 3, 4 the index is (4 - 1) / 2 =
    // 1, giving 2. Nothing is averaged, so the answer is a value of the column and need not be a
    // number.
    return AggResult::Value(sorted[(sorted.size() - 1) / 2]);
  }
  if (name == "variance" || name == "stddev") {
    TOLVEK_TRY(const double var, variance(name, column));
    return AggResult::Value(Value::Double(name == "variance" ? var : std::sqrt(var)));
  }
  return Err{unknown(name)};
}

}  // namespace aggregate
}  // namespace tolvek_query
