/*
 * Supplies the built-in attributes as a freshly built list and writes them into caller-owned
 * tables. Both install functions start from that same list, so a schema and an idents table filled
 * here agree on the id behind each keyword.
 */
#include "db/bootstrap.h"

#include <optional>
#include <string>

namespace tolvek_db::bootstrap {

using tolvek_core::Attribute;
using tolvek_core::Cardinality;
using tolvek_core::EntityId;
using tolvek_core::Keyword;
using tolvek_core::Unique;
using tolvek_core::ValueType;

namespace {

// The defaults describe a cardinality-one attribute that is neither unique nor indexed, so a row
// spells out only what differs. Fields of Attribute not set here keep that type's own defaults.
BuiltinAttribute make(const char* ns, const char* name, uint64_t id, ValueType type,
                      Cardinality card = Cardinality::One, std::optional<Unique> unique = std::nullopt,
                      bool indexed = false) {
  Attribute a;
  a.id = EntityId(id);
  a.value_type = type;
  a.cardinality = card;
  a.unique = unique;
  a.indexed = indexed;
  return BuiltinAttribute{Keyword(std::string(ns), std::string(name)), a};
}

}  // namespace

std::vector<BuiltinAttribute> attributes() {
  constexpr auto One = Cardinality::One;
  constexpr auto Many = Cardinality::Many;
  // A row that needs a later argument must give the earlier ones too: txInstant passes One and
  // nullopt just to reach indexed = true. Only ident is unique, and only class and ack hold many
  // values.
  return {
      make("db", "ident", builtin::IDENT, ValueType::Keyword, One, Unique::Identity, true),
      make("db", "valueType", builtin::VALUE_TYPE, ValueType::Keyword),
      make("db", "cardinality", builtin::CARDINALITY, ValueType::Keyword),
      make("db", "unique", builtin::UNIQUE, ValueType::Keyword),
      make("db", "isComponent", builtin::IS_COMPONENT, ValueType::Bool),
      make("db", "index", builtin::INDEX, ValueType::Bool),
      make("db", "noHistory", builtin::NO_HISTORY, ValueType::Bool),
      make("db", "txInstant", builtin::TX_INSTANT, ValueType::Instant, One, std::nullopt, true),
      make("db", "doc", builtin::DOC, ValueType::Str),
      make("db", "protection", builtin::PROTECTION, ValueType::Ref),
      make("db", "retired", builtin::RETIRED, ValueType::Bool),
      make("db.schemaUpdate", "requester", 90, ValueType::Str),
      make("db.schemaUpdate", "desiredDigest", 91, ValueType::Str),
      make("db.schemaUpdate", "planDigest", 92, ValueType::Str),
      make("db.schemaUpdate", "observedBasis", 93, ValueType::Long),
      make("db.schemaUpdate", "tool", 94, ValueType::Str),
      make("db.schemaUpdate", "class", 95, ValueType::Str, Many),
      make("db.schemaUpdate", "ack", 96, ValueType::Str, Many),
  };
}

void install_schema(tolvek_core::Schema& schema) {
  for (auto& b : attributes()) schema.insert(std::move(b.attribute));
}

void install(tolvek_core::Schema& schema, Idents& idents) {
  const std::vector<BuiltinAttribute> all = attributes();
  // Attributes are copied here, not moved as in install_schema, because the second loop still
  // reads their ids.
  for (const auto& b : all) schema.insert(b.attribute);
  for (const auto& b : all) idents.insert(b.keyword, b.attribute.id);
}

}  // namespace tolvek_db::bootstrap
