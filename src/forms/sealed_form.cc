// The #tolvek/sealed form of a sealed value, both ways.
#include <limits>
#include <string>
#include <utility>

#include "core/blake3.h"
#include "core/keyword.h"
#include "db/schema_datoms.h"
#include "edn/boundary.h"
#include "forms/txforms.h"

namespace tolvek_forms::txforms {
namespace {

using tolvek_core::EntityId;
using tolvek_core::Keyword;
using tolvek_core::Sealed;
using tolvek_core::SharedBytes;
using tolvek_core::Value;
using tolvek_core::ValueType;

// These keys have no namespace, so sealed_value finds :class but not a key such as :x/class.
Edn key(const char* name) { return Edn::Keyword(Keyword(std::nullopt, name)); }

// The hexadecimal text of :body: a string, or #bytes over a string.
const Edn* body_text(const Edn* body) {
  // Only one tag layer is removed: "0a" and #bytes "0a" both pass, while a doubly tagged text is
  // still Tagged at the next test and is refused. The returned pointer borrows from the payload
  // and must not outlive it.
  if (body != nullptr && body->is(Edn::Kind::Tagged) && body->tag() == "bytes") body = &body->inner();
  if (body == nullptr || !body->is(Edn::Kind::Str)) return nullptr;
  return body;
}

}  // namespace

std::optional<ValueType> value_type_named(std::string_view name) {
  return tolvek_db::schemadatoms::value_type_of(Keyword(std::nullopt, std::string(name)));
}

std::optional<Value> sealed_value(const Edn& payload) {
  if (!payload.is(Edn::Kind::Map)) return std::nullopt;
  const Edn* cls = payload.get(key("class"));
  if (cls == nullptr || !cls->is(Edn::Kind::Long) || cls->long_value() < 0) return std::nullopt;
  const Edn* epoch = payload.get(key("epoch"));
  // The upper bound protects the narrowing cast below: 4294967296 would otherwise become epoch 0.
  if (epoch == nullptr || !epoch->is(Edn::Kind::Long) || epoch->long_value() < 0 ||
      epoch->long_value() > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  const Edn* vtype = payload.get(key("vtype"));
  if (vtype == nullptr || !vtype->is(Edn::Kind::Keyword)) return std::nullopt;
  // Only the keyword's name is read and its namespace is ignored, so :db.type/long, as
  // sealed_to_edn writes it, and a bare :long name the same type.
  const std::optional<ValueType> type = value_type_named(vtype->keyword_value().name);
  if (!type) return std::nullopt;
  const Edn* body = body_text(payload.get(key("body")));
  if (body == nullptr) return std::nullopt;
  // An empty body text decodes to zero bytes and is accepted; an odd length or a non-hexadecimal
  // character refuses the whole payload.
  auto bytes = decode_hex(body->text());
  if (!bytes) return std::nullopt;

  Sealed sealed;
  sealed.class_ = EntityId(static_cast<uint64_t>(cls->long_value()));
  sealed.epoch = static_cast<uint32_t>(epoch->long_value());
  sealed.vtype = *type;
  sealed.body = SharedBytes::copy_of(*bytes);
  return Value::Sealed(sealed);
}

Edn sealed_to_edn(const Sealed& sealed) {
  // Keys in ascending order: :body < :class < :epoch < :vtype.
  std::vector<tolvek_edn::EdnPair> pairs;
  pairs.reserve(4);
  // The body goes out as a bare string without the #bytes tag; body_text accepts either spelling
  // when the form is read back.
  pairs.emplace_back(key("body"), Edn::Str(tolvek_core::to_hex(sealed.body.span())));
  pairs.emplace_back(key("class"), tolvek_edn::boundary::entity_to_edn(sealed.class_));
  pairs.emplace_back(key("epoch"), Edn::Long(sealed.epoch));
  pairs.emplace_back(key("vtype"),
                     Edn::Keyword(Keyword("db.type", tolvek_edn::boundary::value_type_name(sealed.vtype))));
  return Edn::Tagged(std::string(kSealedTag), Edn::Map(std::move(pairs)));
}

}  // namespace tolvek_forms::txforms
