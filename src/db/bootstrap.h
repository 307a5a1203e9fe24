// The built-in attributes every database value carries (:db/ident,
// :db/valueType, ..., :db/txInstant, the :db.schemaUpdate attributes), their
// fixed entity ids, and their installation into a schema and an idents table.
//
// Pure functions over caller-owned tables; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/attribute.h"
#include "core/keyword.h"
#include "core/schema.h"
#include "db/idents.h"

namespace tolvek_db {

// Entity ids of the built-in attributes that the database core itself reads.
namespace builtin {
inline constexpr uint64_t IDENT = 10;
inline constexpr uint64_t VALUE_TYPE = 40;
inline constexpr uint64_t CARDINALITY = 41;
inline constexpr uint64_t UNIQUE = 42;
inline constexpr uint64_t IS_COMPONENT = 43;
inline constexpr uint64_t INDEX = 44;
inline constexpr uint64_t NO_HISTORY = 45;
inline constexpr uint64_t TX_INSTANT = 50;
inline constexpr uint64_t DOC = 62;
inline constexpr uint64_t PROTECTION = 80;
inline constexpr uint64_t RETIRED = 81;
}  // namespace builtin

namespace bootstrap {

struct BuiltinAttribute {
  tolvek_core::Keyword keyword;
  tolvek_core::Attribute attribute;
};

// The 18 built-in attributes, in their fixed order.
std::vector<BuiltinAttribute> attributes();

// Stores every built-in attribute in schema, replacing any attribute with the
// same id.
void install_schema(tolvek_core::Schema& schema);

// install_schema, then each built-in keyword -> id into idents. Idempotent.
void install(tolvek_core::Schema& schema, Idents& idents);

}  // namespace bootstrap
}  // namespace tolvek_db
