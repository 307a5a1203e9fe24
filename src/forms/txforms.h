// txforms: the typed database values of transaction-form values, and the
// EDN form of a sealed value.
//
// Transactions travel to the transactor as EDN forms. Before they leave, the
// values of protected attributes are sealed, and sealing needs the typed
// Value the transactor would derive from the EDN: tx_value makes it, against
// a database value's schema, idents, keyword interner and lookup.
// sealed_to_edn renders the sealed result as the #tolvek/sealed map that
// replaces the plain value in the outgoing form; sealed_value reads that map
// back.
//
// Tags read: #eid <long >= 0>, #inst <long ms>, #uuid "<hex digits>",
// #bytes "<hex pairs>", #tolvek/sealed {:body .. :class .. :epoch .. :vtype ..}.
// Tags are compared by their whole text.
//
// Pure functions: no I/O, no locks, no state. The database value is only
// read; the one thing changed is the interner handed to tx_value or
// scalar_value, which receives the keywords of plain values (interning into
// it needs exclusive access, see core/keyword_interner.h). Safe from any
// thread otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/entity_id.h"
#include "core/keyword_interner.h"
#include "core/result.h"
#include "core/sealed.h"
#include "core/value.h"
#include "core/value_type.h"
#include "db/database.h"
#include "edn/edn.h"
#include "forms/tx_form_error.h"

namespace tolvek_forms::txforms {

using tolvek_edn::Edn;

// The tempid text that stands for :db/current-tx, the transaction's own
// entity. Fixed: every call gives the same text.
inline constexpr std::string_view kCurrentTxTempid = "tolvek.tx/current";

// The tag of the sealed form, exactly.
inline constexpr std::string_view kSealedTag = "tolvek/sealed";

// A tempid the transactor resolves (a string in the entity position).
struct Tempid {
  std::string text;
  friend bool operator==(const Tempid&, const Tempid&) = default;
};

// [attribute value]: the entity whose `attr` holds `value`.
struct LookupRef {
  tolvek_core::EntityId attr;
  tolvek_core::Value value;
  friend bool operator==(const LookupRef&, const LookupRef&) = default;
};

// What an entity position names.
using EntityRef = std::variant<tolvek_core::EntityId, Tempid, LookupRef>;

// The typed value of `x` for attribute `attr`. A ref attribute takes what
// entity_ref accepts, a lookup ref resolved with db's lookup (a tempid is
// refused: only the transactor can resolve it); any other attribute takes
// scalar_value of x (keywords interned into `interner`) widened with coerce.
// No other type check is made here.
tolvek_core::Result<tolvek_core::Value, TxFormError> tx_value(const tolvek_db::Db& db,
                                                              tolvek_core::KeywordInterner& interner,
                                                              tolvek_core::EntityId attr, const Edn& x);

// The entity that `x` names in an entity position: a long >= 0 or #eid n,
// a string (tempid), :db/current-tx (kCurrentTxTempid), an ident keyword,
// or a two-element vector [attribute value] (lookup ref, value widened to
// the attribute's type; a keyword the interner lacks gets an id that no
// datom holds).
tolvek_core::Result<EntityRef, TxFormError> entity_ref(const tolvek_db::Db& db, const Edn& x);

// The lookup ref x = [b v] once its attribute b is known to be `attr`
// (entity_ref takes it from attr_of; a caller may name it otherwise): the
// attribute must be in the schema, and v is widened to its type as above.
// Anything but a vector of two elements is a bad entity position.
tolvek_core::Result<LookupRef, TxFormError> lookup_ref_on(const tolvek_db::Db& db, tolvek_core::EntityId attr,
                                                          const Edn& x);

// The attribute that `b` names in an attribute position: an ident keyword.
tolvek_core::Result<tolvek_core::EntityId, TxFormError> attr_of(const tolvek_db::Db& db, const Edn& b);

// The typed value of a plain EDN value (booleans, longs, doubles, strings,
// keywords interned into `interner`, and the tags above), or none.
std::optional<tolvek_core::Value> scalar_value(const Edn& x, tolvek_core::KeywordInterner& interner);

// The sealed value a #tolvek/sealed payload describes, or none when the
// payload is not a map or any of its four entries is missing or unfit.
std::optional<tolvek_core::Value> sealed_value(const Edn& payload);

// The value type whose name ("boolean", "long", ..., "ref") is `name`.
std::optional<tolvek_core::ValueType> value_type_named(std::string_view name);

// A Long widened to a Double, an Instant or (when >= 0) a Ref as `type`
// asks; every other combination unchanged.
tolvek_core::Value coerce(tolvek_core::Value v, tolvek_core::ValueType type);

// Pairs of hexadecimal digits (either case) to bytes; none for an odd
// length or any other character. The empty text gives no bytes.
std::optional<std::vector<uint8_t>> decode_hex(std::string_view text);

// #tolvek/sealed {:body "<lower-case hex>", :class <id, capped at the
// largest long>, :epoch <epoch>, :vtype :db.type/<name>}. Never fails.
Edn sealed_to_edn(const tolvek_core::Sealed& sealed);

}  // namespace tolvek_forms::txforms
