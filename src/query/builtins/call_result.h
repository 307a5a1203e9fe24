// CallResult: what a built-in or external function returns for one call.
//
// Four variants in a fixed order: Test (a predicate's answer), Scalar (one
// value), Coll (a collection of values) and Rel (rows of result tuples).
// Values share their buffers (see core/value.h), so copying is cheap. Plain
// immutable value; safe to share read-only between threads.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "core/value.h"

namespace tolvek_query {

class CallResult {
 public:
  enum class Kind : uint8_t { Test = 0, Scalar, Coll, Rel };

  static CallResult Test(bool b) { return CallResult(Payload(std::in_place_index<0>, b)); }
  static CallResult Scalar(tolvek_core::Value v) {
    return CallResult(Payload(std::in_place_index<1>, std::move(v)));
  }
  static CallResult Coll(std::vector<tolvek_core::Value> vs) {
    return CallResult(Payload(std::in_place_index<2>, std::move(vs)));
  }
  static CallResult Rel(std::vector<std::vector<tolvek_core::Value>> rows) {
    return CallResult(Payload(std::in_place_index<3>, std::move(rows)));
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  // Accessors require the matching kind (std::bad_variant_access otherwise).
  bool test() const { return std::get<0>(payload_); }
  const tolvek_core::Value& scalar() const { return std::get<1>(payload_); }
  const std::vector<tolvek_core::Value>& coll() const { return std::get<2>(payload_); }
  const std::vector<std::vector<tolvek_core::Value>>& rel() const { return std::get<3>(payload_); }

  // Test(true), Scalar(Long(1)), Coll([Long(1), Str("a")]),
  // Rel([[Long(1)], [Long(2)]]).
  std::string debug() const;

  friend bool operator==(const CallResult&, const CallResult&) = default;

 private:
  using Payload = std::variant<bool, tolvek_core::Value, std::vector<tolvek_core::Value>,
                               std::vector<std::vector<tolvek_core::Value>>>;
  explicit CallResult(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

}  // namespace tolvek_query
