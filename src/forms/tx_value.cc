// tx_value and the entity and attribute positions it reads.
#include <utility>

#include "core/attribute.h"
#include "core/keyword.h"
#include "edn/boundary.h"
#include "forms/txforms.h"

namespace tolvek_forms::txforms {
namespace {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_core::Keyword;
using tolvek_core::Result;
using tolvek_core::Value;
using tolvek_core::ValueType;

bool is_current_tx(const Keyword& kw) { return kw.namespace_ == "db" && kw.name == "current-tx"; }

}  // namespace

// Sorts x by its EDN kind alone and doesn't check that a numeric id exists in db. Cases that break
// out of the switch share the BadEntityPosition error at the end, which shows the whole of x.
Result<EntityRef, TxFormError> entity_ref(const tolvek_db::Db& db, const Edn& x) {
  switch (x.kind()) {
    case Edn::Kind::Long:
      if (x.long_value() < 0) break;
      return EntityRef(EntityId(static_cast<uint64_t>(x.long_value())));
    case Edn::Kind::Str:
      return EntityRef(Tempid{std::string(x.text())});
    case Edn::Kind::Keyword: {
      const Keyword& kw = x.keyword_value();
      // Tested before the ident lookup, so :db/current-tx always means the running transaction,
      // whatever the database's idents hold.
      if (is_current_tx(kw)) return EntityRef(Tempid{std::string(kCurrentTxTempid)});
      if (auto id = db.idents().entid(kw)) return EntityRef(*id);
      return Err{TxFormError::UnknownAttribute(x.display())};
    }
    case Edn::Kind::Vector: {
      if (x.items().size() != 2) break;
      // The attribute is resolved first because its value type decides how the second element is
      // widened. A failure in either step returns at once with that step's own error, not
      // BadEntityPosition.
      TOLVEK_TRY(const EntityId attr, attr_of(db, x.items()[0]));
      TOLVEK_TRY(LookupRef ref, lookup_ref_on(db, attr, x));
      return EntityRef(std::move(ref));
    }
    case Edn::Kind::Tagged:
      if (x.tag() != "eid" || !x.inner().is(Edn::Kind::Long) || x.inner().long_value() < 0) break;
      return EntityRef(EntityId(static_cast<uint64_t>(x.inner().long_value())));
    default:
      break;
  }
  return Err{TxFormError::BadEntityPosition(x.display())};
}

Result<LookupRef, TxFormError> lookup_ref_on(const tolvek_db::Db& db, EntityId attr, const Edn& x) {
  // Repeated although entity_ref has checked the size, because a direct caller may pass any form
  // and items()[1] needs two elements.
  if (!x.is(Edn::Kind::Vector) || x.items().size() != 2)
    return Err{TxFormError::BadEntityPosition(x.display())};
  const Edn& v = x.items()[1];
  const tolvek_core::Attribute* def = db.schema().get(attr);
  if (def == nullptr) return Err{TxFormError::UnknownAttribute(attr.debug())};
  std::optional<Value> value;
  if (v.is(Edn::Kind::Keyword)) {
    // Never interned: a keyword the database does not know matches no datom.
    value = Value::Keyword(db.interner().get(v.keyword_value()).value_or(tolvek_edn::boundary::kNoKeywordId));
  } else {
    // A throwaway interner is enough to satisfy scalar_value: keywords took the branch above, so
    // no id from it can end up in the lookup value.
    tolvek_core::KeywordInterner fresh;
    value = scalar_value(v, fresh);
    if (!value) return Err{TxFormError::BadValue(x.display())};
  }
  // Widening lets the value match what the attribute stores: for a Double attribute, [b 5] looks
  // up 5.0 rather than the long 5.
  return LookupRef{attr, coerce(std::move(*value), def->value_type)};
}

Result<EntityId, TxFormError> attr_of(const tolvek_db::Db& db, const Edn& b) {
  if (!b.is(Edn::Kind::Keyword)) return Err{TxFormError::BadForm("attribute position " + b.display())};
  if (auto id = db.idents().entid(b.keyword_value())) return *id;
  return Err{TxFormError::UnknownAttribute(b.display())};
}

// The attribute's type picks the path: a Ref goes through entity_ref and must end as a concrete
// entity id, while any other type goes through scalar_value and coerce. Both kinds of failure come
// back as a TxFormError.
Result<Value, TxFormError> tx_value(const tolvek_db::Db& db, tolvek_core::KeywordInterner& interner,
                                    EntityId attr, const Edn& x) {
  const tolvek_core::Attribute* def = db.schema().get(attr);
  if (def == nullptr) return Err{TxFormError::UnknownAttribute(attr.debug())};
  if (def->value_type == ValueType::Ref) {
    TOLVEK_TRY(EntityRef target, entity_ref(db, x));
    if (const auto* id = std::get_if<EntityId>(&target)) return Value::Ref(*id);
    // This also refuses :db/current-tx, which entity_ref turns into a Tempid with the fixed text.
    if (const auto* tempid = std::get_if<Tempid>(&target))
      return Err{TxFormError::BadValue("value-position tempid \"" + tempid->text +
                                       "\" must be resolved by the client")};
    const auto& ref = std::get<LookupRef>(target);
    // The lookup sees only what db already holds, so a ref to an entity missing from that database
    // value is an error.
    if (auto found = db.lookup(ref.attr, ref.value)) return Value::Ref(*found);
    return Err{TxFormError::BadValue("lookup ref " + x.display() + " did not resolve")};
  }
  // Unlike in lookup_ref_on, a keyword unknown so far is interned here, so it gets a usable id in
  // the caller's interner.
  std::optional<Value> value = scalar_value(x, interner);
  if (!value) return Err{TxFormError::BadValue(x.display())};
  return coerce(std::move(*value), def->value_type);
}

// With type Double, 5 becomes 5.0; with Ref, 7 becomes entity 7 but -1 stays a Long. A mismatch is
// passed through, not reported, so a caller can't take the result's kind for granted.
Value coerce(Value v, ValueType type) {
  if (v.kind() != Value::Kind::Long) return v;
  const int64_t n = v.as_long();
  switch (type) {
    case ValueType::Double:
      return Value::Double(static_cast<double>(n));
    case ValueType::Instant:
      return Value::Instant(n);
    case ValueType::Ref:
      if (n >= 0) return Value::Ref(EntityId(static_cast<uint64_t>(n)));
      return v;
    default:
      return v;
  }
}

}  // namespace tolvek_forms::txforms
