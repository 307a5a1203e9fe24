/*
 * Maps the outcome of opening one stored value onto a two-layer result: the outer QResult carries
 * failures, and the inner optional tells a visible value from a hidden one, so a caller tests
 * both.
 */
#include "query/hydrate.h"

namespace tolvek_query {

using tolvek_core::Err;
using tolvek_core::Value;

QResult<std::optional<Value>> hydrate(const tolvek_db::Db& db, const tolvek_db::Hydrator* hydrator,
                                      tolvek_core::EntityId attr, tolvek_core::EntityId entity,
                                      const Value& value) {
  if (hydrator == nullptr) {
    auto unopened = tolvek_db::unopened_view(db.schema(), attr, value);
    if (!unopened.ok()) return Err{QueryError::Type(unopened.error().display())};
    return std::optional<Value>(std::move(unopened).value());
  }
  auto seen = hydrator->hydrate(db.schema(), db.interner(), attr, entity, value);
  if (!seen.ok()) return Err{QueryError::Type(seen.error().display())};
  switch (seen->kind()) {
    case tolvek_db::Hydrated::Kind::Value:
      return std::optional<Value>(seen->get());
    case tolvek_db::Hydrated::Kind::Hidden:
      return std::optional<Value>();
    // Leaves the switch for the error below, where a Kind added without its own case would also
    // land.
    case tolvek_db::Hydrated::Kind::MissingKey:
      break;
  }
  return Err{QueryError::ProtectionClassLocked(seen->missing_class())};
}

}  // namespace tolvek_query
