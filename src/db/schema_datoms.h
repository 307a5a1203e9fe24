// Schema and idents derived from transaction datoms.
//
// A transaction that asserts or retracts datoms of the ten schema attributes
// (:db/ident, :db/valueType, :db/cardinality, :db/unique, :db/isComponent,
// :db/index, :db/noHistory, :db/doc, :db/protection, :db/retired) changes the
// schema and idents of the value after it. derive interprets those datoms;
// whatever it cannot interpret (an unknown keyword, a value of the wrong
// kind) it leaves alone, so it never fails.
//
// Pure functions over caller-owned tables; safe from any thread (resolving
// keyword ids may take the interner's own lock).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/datom.h"
#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value_type.h"
#include "db/idents.h"

namespace tolvek_db::schemadatoms {

// True for the ten schema attribute ids.
bool is_schema_attribute(tolvek_core::EntityId attr);

// Some datom of a schema attribute has its entity in partition 0.
bool changes_schema(std::span<const tolvek_core::Datom> datoms);

// Some datom is of a schema attribute, whatever its entity.
bool touches_naming(std::span<const tolvek_core::Datom> datoms);

// The value type a keyword's name stands for ("long" -> Long, ...); the
// namespace is not examined. None for any other name.
std::optional<tolvek_core::ValueType> value_type_of(const tolvek_core::Keyword& kw);

// Applies the schema-attribute datoms of the transaction with basis t to
// schema and idents. Changes are taken per (entity, attribute) pair, the last
// one in the transaction winning, and applied in (entity, attribute) order.
void derive(tolvek_core::Schema& schema, Idents& idents, const tolvek_core::KeywordInterner& interner,
            uint64_t t, std::span<const tolvek_core::Datom> datoms);

}  // namespace tolvek_db::schemadatoms
