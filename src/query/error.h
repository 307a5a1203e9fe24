// QueryError: the one error type of the query engine.
//
// Parser, validator, executor, built-ins, aggregates, pull and the entry
// point all fail with it. Eleven kinds with fixed messages; display()
// inserts the payload. Callers outside the engine tell FuelExhausted apart
// (see is_fuel_exhausted()) and otherwise use the text. Cancelled ends a
// run whose stop flag was set (budget.h); whoever set it has given up on
// the answer. Plain value type: copy freely, no shared state. QResult<T> is
// the engine's result type.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "core/entity_id.h"
#include "core/keyword.h"
#include "core/result.h"

namespace tolvek_query {

class QueryError {
 public:
  enum class Kind : uint8_t {
    Parse = 0,              // "query parse error: {}"
    EdnParse,               // "EDN parse error at offset {}: {}"
    UnknownIdent,           // "unknown ident {}"
    UnknownSource,          // "unknown database source {}"
    Unbound,                // "unbound variable {}"
    Arity,                  // "arity error: {}"
    Type,                   // "type error: {}"
    Unsupported,            // "unsupported: {}"
    FuelExhausted,          // "query fuel exhausted"
    ProtectionClassLocked,  // "protection class {} is not readable without its key"
    Cancelled,              // "query cancelled"
  };

  static QueryError Parse(std::string message) { return QueryError(Kind::Parse, std::move(message)); }
  static QueryError EdnParse(uint64_t offset, std::string message);
  static QueryError UnknownIdent(tolvek_core::Keyword ident);
  static QueryError UnknownSource(std::string source) {
    return QueryError(Kind::UnknownSource, std::move(source));
  }
  static QueryError Unbound(std::string variable) { return QueryError(Kind::Unbound, std::move(variable)); }
  static QueryError Arity(std::string message) { return QueryError(Kind::Arity, std::move(message)); }
  static QueryError Type(std::string message) { return QueryError(Kind::Type, std::move(message)); }
  static QueryError Unsupported(std::string message) {
    return QueryError(Kind::Unsupported, std::move(message));
  }
  static QueryError FuelExhausted() { return QueryError(Kind::FuelExhausted, {}); }
  // `class_id`: entity id of the protection class whose key is missing.
  static QueryError ProtectionClassLocked(tolvek_core::EntityId class_id);
  static QueryError Cancelled() { return QueryError(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  bool is_fuel_exhausted() const { return kind_ == Kind::FuelExhausted; }

  // The text payload (kinds Parse, EdnParse, UnknownSource, Unbound, Arity,
  // Type, Unsupported); empty for the others.
  const std::string& message() const { return text_; }
  // EdnParse: the offset; ProtectionClassLocked: the class's entity id.
  uint64_t number() const { return number_; }
  // UnknownIdent: the keyword.
  const std::optional<tolvek_core::Keyword>& ident() const { return ident_; }

  // The message with the payload inserted.
  std::string display() const;

  friend bool operator==(const QueryError&, const QueryError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const QueryError& e) { return os << e.display(); }

 private:
  QueryError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  uint64_t number_ = 0;
  std::optional<tolvek_core::Keyword> ident_;
};

// The result of every fallible engine function.
template <class T>
using QResult = tolvek_core::Result<T, QueryError>;

}  // namespace tolvek_query
