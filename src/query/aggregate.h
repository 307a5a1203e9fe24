// Aggregates of find elements such as (count ?x), (max 3 ?x), (avg ?x).
//
// The entry point groups result tuples and calls aggregate::apply once per
// group and aggregate element with that element's column of values. Values
// are ordered with builtins::compare, which is not a strict weak order
// across longs and doubles; every sort here goes through stable_merge_sort,
// which stays in bounds and deterministic for any comparator.
//
// Pure functions on the caller's thread; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "query/error.h"

namespace tolvek_query {

// The result of one aggregate: one value, a collection (rendered as an EDN
// vector) or the distinct values (rendered as an EDN set). Plain value.
class AggResult {
 public:
  enum class Kind : uint8_t { Value = 0, Coll, Set };

  static AggResult Value(tolvek_core::Value v) {
    return AggResult(Payload(std::in_place_index<0>, std::move(v)));
  }
  static AggResult Coll(std::vector<tolvek_core::Value> vs) {
    return AggResult(Payload(std::in_place_index<1>, std::move(vs)));
  }
  static AggResult Set(std::vector<tolvek_core::Value> vs) {
    return AggResult(Payload(std::in_place_index<2>, std::move(vs)));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const tolvek_core::Value& value() const { return std::get<0>(payload_); }
  // Coll or Set.
  const std::vector<tolvek_core::Value>& values() const {
    return payload_.index() == 1 ? std::get<1>(payload_) : std::get<2>(payload_);
  }

  // Value(Long(1)), Coll([Long(1)]), Set([Long(1)]).
  std::string debug() const;

  friend bool operator==(const AggResult&, const AggResult&) = default;

 private:
  using Payload =
      std::variant<tolvek_core::Value, std::vector<tolvek_core::Value>, std::vector<tolvek_core::Value>>;
  explicit AggResult(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

namespace aggregate {

using tolvek_core::Value;

// Applies aggregate `name` (exact, case-sensitive) with optional count `n`
// to `column`.
QResult<AggResult> apply(std::string_view name, std::optional<int64_t> n, std::span<const Value> column);

// Sorts in place. With a sealed value present: stable, by the natural Value
// order (cannot fail). Otherwise: every adjacent pair in the current order
// must be comparable by builtins::compare (the first error is returned and
// nothing moves), then a stable sort by builtins::compare in which an
// incomparable pair counts as not less.
QResult<void> sort_values(std::vector<Value>& values);

// The values of `column` that equal (by Value equality) no earlier value,
// in first-appearance order, then sorted by sort_values.
QResult<std::vector<Value>> distinct_sorted(std::span<const Value> column);

// Longs summed with overflow checking ("sum overflowed"), doubles summed as
// doubles; Long when no double was seen. Other values: "sum requires
// numbers".
QResult<Value> numeric_sum(std::span<const Value> column);

// Long -> nearest double, Double unchanged, else "aggregate requires
// numbers".
QResult<double> as_f64(const Value& v);

}  // namespace aggregate
}  // namespace tolvek_query
