// boundary: conversion between stored database values (tolvek_core::Value)
// and the EDN the rest of the library speaks.
//
// edn_to_value reads query constants, inputs and function arguments so they
// can be matched against stored values; value_to_edn renders stored values
// on their way out (result cells, pull results, datom rows). They are not
// inverses: the output side also renders what EDN input cannot express
// (bytes, keyword ids without a name, sealed values), and references leave
// as plain longs.
//
// Tags read:    #inst <long ms>, #uuid "<hex>", #eid <long >= 0>,
//               #tx <long t >= 0> (the transaction entity of t).
// Tags written: #inst, #uuid (32 lower-case hex digits), #bytes (lower-case
//               hex), #kw <id> (an id the interner cannot name), and
//               #tolvek/redacted {:class ..., :type :db.type/...} for sealed
//               values (class ident, or the class entity id as a long).
//
// Both functions read the database value only for naming (its keyword
// interner and idents), never fail, and keep no state of their own: the
// per-run table of unknown keywords is owned by the caller. Safe to call
// from any thread on a shared database value. The rendering itself is
// shared with callers that have no database value (the remote backend):
// they name keyword ids through their own ValueNames.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/entity_id.h"
#include "core/hex_text.h"
#include "core/keyword.h"
#include "core/value.h"
#include "db/database.h"
#include "edn/boundary_keywords.h"
#include "edn/edn.h"

namespace tolvek_edn::boundary {

// The id a keyword value gets when it is converted with no table of unknown
// keywords at hand and the database does not know the keyword (or there is
// no database): all 64 bits set, which no interner assigns and no table of
// unknown keywords reaches, so the value matches no stored keyword.
inline constexpr uint64_t kNoKeywordId = ~uint64_t{0};

// The stored-value form of `edn`, or none when it has none (nil, symbols,
// collections, negative #eid/#tx, malformed #inst/#uuid, every other tag).
//
// A keyword takes its id from db's interner (base table, then local). A
// keyword the interner does not know takes its id from `unknown` when given,
// so distinct unknown keywords stay distinct within a run; without a table
// it takes kNoKeywordId, and then all unknown keywords equal one another.
// Callers that compare converted values with each other (a query run) must
// pass their run's table.
std::optional<tolvek_core::Value> edn_to_value(const tolvek_db::Db* db, const Edn& edn,
                                               UnknownKeywords* unknown);

// How the caller names the ids a stored value carries only as numbers:
// keyword ids, and the class entity of a sealed value. A database value names
// both (its interner, its idents); the remote backend has only the keyword
// interner of a call and no idents.
class ValueNames {
 public:
  // The EDN of keyword id `id`.
  virtual Edn keyword(uint64_t id) const = 0;
  // The ident of a sealed value's class entity, or null: the class then
  // leaves as its entity id.
  virtual const tolvek_core::Keyword* class_ident(tolvek_core::EntityId cls) const;

 protected:
  ~ValueNames() = default;
};

// The EDN a reader sees of `value`, naming keywords and sealed classes
// through `names`.
Edn value_to_edn(const tolvek_core::Value& value, const ValueNames& names);

// The EDN a reader sees of `value` in `db`. A keyword id the interner cannot
// name is looked up in `unknown` when given (so a run's unknown keyword
// prints back as written), else leaves as #kw id when below 2^63, else as
// the long -1; a sealed value's class leaves as its ident when it has one.
Edn value_to_edn(const tolvek_db::Db& db, const tolvek_core::Value& value, const UnknownKeywords* unknown);

// The stored value of an #inst <long ms> or #uuid "<hex>" literal (tag
// "inst" or "uuid", payload `inner`), or none when the payload is malformed
// or the tag is another. The query's readers and the transaction forms
// read these two alike but for the UUID's sign: `sign` says whether its text
// may start with "+" (core/hex_text.h). Each caller reports its own error.
std::optional<tolvek_core::Value> inst_or_uuid(std::string_view tag, const Edn& inner,
                                               tolvek_core::UuidSign sign);

// The value type names of the redacted form, indexed by ValueType code
// ("boolean", "long", ..., "ref").
const char* value_type_name(tolvek_core::ValueType type);

// An entity id as an EDN long: ids above the largest signed 64-bit value
// are clamped to it.
Edn entity_to_edn(tolvek_core::EntityId id);

}  // namespace tolvek_edn::boundary
