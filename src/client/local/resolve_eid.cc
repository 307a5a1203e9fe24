/*
 * Turns an EDN designator into an entity id by switching on its kind, with no scan of its own.
 * Plain longs and #eid share one sign check, keywords go through the ident table, and vectors
 * become an attribute and value sought in the given database.
 */
#include "client/local/resolve_eid.h"

#include "query/engine.h"

namespace tolvek_client::local {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_edn::Edn;

namespace {

ClientResult<EntityId> nonnegative(int64_t n) {
  // Checked before the cast, which would turn -1 into 18446744073709551615.
  if (n < 0) return Err{ClientError::decode("negative entity id")};
  return EntityId(static_cast<uint64_t>(n));
}

ClientResult<EntityId> lookup_ref(const tolvek_db::Db& db, const Edn& ref) {
  auto items = ref.items();
  if (items.size() != 2) return Err{ClientError::decode("lookup ref requires [attr value]")};
  std::optional<EntityId> attr;
  // Only a keyword can name the attribute; a number or nested ref leaves attr empty and fails like
  // an unknown ident.
  if (items[0].is(Edn::Kind::Keyword)) attr = db.idents().entid(items[0].keyword_value());
  if (!attr) return Err{ClientError::decode("unknown lookup attribute")};
  auto value = tolvek_edn::boundary::edn_to_value(&db, items[1], nullptr);
  if (!value) return Err{ClientError::decode("bad lookup value")};
  // The value must have the attribute's type before the lookup compares it. An ident that is no
  // attribute in the schema skips this step.
  if (const auto* def = db.schema().get(*attr))
    *value = tolvek_query::exec::coerce_for_type(*value, def->value_type);
  if (auto e = db.lookup(*attr, *value)) return *e;
  return Err{ClientError::decode("lookup ref " + ref.display() + " did not resolve")};
}

}  // namespace

ClientResult<EntityId> resolve_eid(const tolvek_db::Db& db, const Edn& designator) {
  switch (designator.kind()) {
    case Edn::Kind::Long:
      return nonnegative(designator.long_value());
    case Edn::Kind::Keyword:
      if (auto e = db.idents().entid(designator.keyword_value())) return *e;
      return Err{ClientError::decode("unknown ident " + designator.display())};
    case Edn::Kind::Vector:
      return lookup_ref(db, designator);
    case Edn::Kind::Tagged:
      if (designator.tag() == "eid") {
        if (!designator.inner().is(Edn::Kind::Long)) return Err{ClientError::decode("#eid requires a long")};
        return nonnegative(designator.inner().long_value());
      }
      // Any other tag ends in the same error as an unsupported kind.
      break;
    default:
      break;
  }
  return Err{ClientError::decode("bad entity position " + designator.display())};
}

}  // namespace tolvek_client::local
