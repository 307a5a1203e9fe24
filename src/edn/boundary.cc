/*
 * Converts between EDN and database values. edn_to_value reads scalars and the tags inst, uuid,
 * eid and tx, turning keywords into ids through the database's interner and then an optional table
 * of unknown keywords. value_to_edn goes the other way and asks a ValueNames for keyword and class
 * names, which DbNames answers from a database. The two are not inverses: a reference is written
 * as a plain long, which reads back as Long, and the bytes, kw and tolvek/redacted tags are not
 * accepted as input.
 */
#include "edn/boundary.h"

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/blake3.h"
#include "core/hex_text.h"

namespace tolvek_edn::boundary {
namespace {

using tolvek_core::EntityId;
using tolvek_core::Keyword;
using tolvek_core::Value;

// Largest id that fits an EDN long, which is signed; ids are unsigned 64-bit, so larger ones need
// separate handling.
constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Always yields an id, so a keyword never makes a conversion fail. Both pointers may be null; with
// neither table to consult, the result is kNoKeywordId.
uint64_t keyword_id(const tolvek_db::Db* db, const Keyword& kw, UnknownKeywords* unknown) {
  if (db != nullptr) {
    if (auto id = db->interner().get(kw)) return *id;
  }
  return unknown != nullptr ? unknown->id_for(kw) : kNoKeywordId;
}

// A UUID's text may start with "+" here (query inputs and constants).
std::optional<Value> tagged_to_value(std::string_view tag, const Edn& inner) {
  if (tag == "inst" || tag == "uuid") return inst_or_uuid(tag, inner, tolvek_core::UuidSign::Allowed);
  if (tag == "eid" || tag == "tx") {
    // Negative numbers must be refused before the cast, which would turn -1 into the largest
    // unsigned id.
    if (!inner.is(Edn::Kind::Long) || inner.long_value() < 0) return std::nullopt;
    const auto n = static_cast<uint64_t>(inner.long_value());
    // eid takes the number as the whole raw id, while tx takes it as a transaction's number and
    // lets tx_entity build the id.
    return Value::Ref(tag == "eid" ? EntityId(n) : EntityId::tx_entity(n));
  }
  return std::nullopt;
}

// A database value's names: its interner, then the run's table of unknown
// keywords, for keywords; its idents for sealed classes.
class DbNames final : public ValueNames {
 public:
  // Keeps a reference and a pointer, so both must outlive this object.
  DbNames(const tolvek_db::Db& db, const UnknownKeywords* unknown) : db_(db), unknown_(unknown) {}

  Edn keyword(uint64_t id) const override {
    if (auto kw = db_.interner().resolve(id)) return Edn::Keyword(std::move(*kw));
    if (unknown_ != nullptr) {
      if (const Keyword* kw = unknown_->keyword(id)) return Edn::Keyword(*kw);
    }
    // An id without a name stays visible as a tagged number; one too large for a signed long
    // becomes -1.
    if (id <= kMaxSigned) return Edn::Tagged("kw", Edn::Long(static_cast<int64_t>(id)));
    return Edn::Long(-1);
  }

  const Keyword* class_ident(EntityId cls) const override { return db_.idents().ident(cls); }

 private:
  const tolvek_db::Db& db_;
  const UnknownKeywords* unknown_;
};

// Describes a sealed value by its class and value type alone, so its content never reaches the
// output. A class without an ident is shown as its entity number.
Edn redacted(const Value& sealed, const ValueNames& names) {
  const EntityId cls = sealed.sealed_class();
  const Keyword* ident = names.class_ident(cls);
  std::vector<EdnPair> pairs;
  pairs.reserve(2);
  pairs.emplace_back(Edn::Keyword(Keyword(std::nullopt, "class")),
                     ident != nullptr ? Edn::Keyword(*ident) : entity_to_edn(cls));
  pairs.emplace_back(Edn::Keyword(Keyword(std::nullopt, "type")),
                     Edn::Keyword(Keyword("db.type", value_type_name(sealed.sealed_vtype()))));
  return Edn::Tagged("tolvek/redacted", Edn::Map(std::move(pairs)));
}

}  // namespace

const char* value_type_name(tolvek_core::ValueType type) {
  // Indexed by the numeric code of ValueType, so the order here must follow the enum; a code past
  // the end gives "unknown".
  static constexpr const char* kNames[] = {"boolean", "long",   "double", "instant", "uuid",
                                           "keyword", "string", "bytes",  "ref"};
  const auto code = static_cast<size_t>(type);
  return code < std::size(kNames) ? kNames[code] : "unknown";
}

// Ids above the signed maximum are clamped to it rather than wrapping to negative numbers, so
// different ids in that range print alike.
Edn entity_to_edn(EntityId id) {
  const uint64_t raw = id.raw();
  return Edn::Long(static_cast<int64_t>(raw > kMaxSigned ? kMaxSigned : raw));
}

std::optional<Value> edn_to_value(const tolvek_db::Db* db, const Edn& edn, UnknownKeywords* unknown) {
  switch (edn.kind()) {
    case Edn::Kind::Bool:
      return Value::Bool(edn.bool_value());
    case Edn::Kind::Long:
      return Value::Long(edn.long_value());
    case Edn::Kind::Double:
      return Value::Double(edn.double_value());
    case Edn::Kind::Str:
      return Value::Str(edn.text());
    case Edn::Kind::Keyword:
      return Value::Keyword(keyword_id(db, edn.keyword_value(), unknown));
    case Edn::Kind::Tagged:
      return tagged_to_value(edn.tag(), edn.inner());
    default:
      return std::nullopt;
  }
}

// The caller chooses through sign whether a UUID may start with "+"; tagged_to_value allows it.
// Text that does not parse gives none, as does an inner value of the wrong kind.
std::optional<Value> inst_or_uuid(std::string_view tag, const Edn& inner, tolvek_core::UuidSign sign) {
  if (tag == "inst") {
    if (!inner.is(Edn::Kind::Long)) return std::nullopt;
    return Value::Instant(inner.long_value());
  }
  if (tag == "uuid") {
    if (!inner.is(Edn::Kind::Str)) return std::nullopt;
    auto u = tolvek_core::parse_uuid_hex(inner.text(), sign);
    if (!u) return std::nullopt;
    return Value::Uuid(*u);
  }
  return std::nullopt;
}

// Default for name sources without idents; redacted then falls back to the class's number.
const Keyword* ValueNames::class_ident(EntityId) const { return nullptr; }

Edn value_to_edn(const Value& value, const ValueNames& names) {
  switch (value.kind()) {
    case Value::Kind::Bool:
      return Edn::Bool(value.as_bool());
    case Value::Kind::Long:
      return Edn::Long(value.as_long());
    case Value::Kind::Double:
      return Edn::Double(value.as_double().value());
    case Value::Kind::Instant:
      return Edn::Tagged("inst", Edn::Long(value.as_instant()));
    case Value::Kind::Uuid:
      return Edn::Tagged("uuid", Edn::Str(tolvek_core::uuid_hex(value.as_uuid())));
    case Value::Kind::Keyword:
      return names.keyword(value.as_keyword());
    case Value::Kind::Str:
      return Edn::Str(value.buffer());  // shares the datom's buffer
    case Value::Kind::Bytes:
      return Edn::Tagged("bytes", Edn::Str(tolvek_core::to_hex(value.as_bytes())));
    case Value::Kind::Ref:
      return entity_to_edn(value.as_ref());
    case Value::Kind::Sealed:
      return redacted(value, names);
  }
  return Edn::Nil();  // unreachable: every kind is handled above
}

Edn value_to_edn(const tolvek_db::Db& db, const Value& value, const UnknownKeywords* unknown) {
  // The temporary DbNames lives until the call returns, which is long enough because the result
  // holds no reference to it.
  return value_to_edn(value, DbNames(db, unknown));
}

}  // namespace tolvek_edn::boundary
