// Spec: what one pattern position demands of a datom, given one row.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/value.h"
#include "query/parse/ast.h"

namespace tolvek_query {

// What one pattern position demands of a datom, given one row.
struct Spec {
  enum class Kind : uint8_t { Free, Value, Never };

  static Spec Free(std::optional<ast::Variable> var = std::nullopt) {
    return Spec{Kind::Free, std::move(var), {}};
  }
  static Spec Value(tolvek_core::Value v) { return Spec{Kind::Value, std::nullopt, std::move(v)}; }
  static Spec Never() { return Spec{Kind::Never, std::nullopt, {}}; }

  Kind kind = Kind::Free;
  std::optional<ast::Variable> var;  // Free: the variable to bind, none for _
  tolvek_core::Value value;          // Value only

  friend bool operator==(const Spec&, const Spec&) = default;
};

}  // namespace tolvek_query
