#include "client/remote/render.h"

#include <string>

#include "query/boundary.h"

namespace tolvek_client::remote {

using tolvek_core::Value;
using tolvek_query::Edn;

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex_uuid(tolvek_core::Uuid128 u) {
  std::string out(32, '0');
  for (int i = 31; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kHex[static_cast<unsigned>(u & 0xF)];
    u >>= 4;
  }
  return out;
}

}  // namespace

Edn render_value(const Value& value, const tolvek_core::KeywordInterner& interner) {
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
      return Edn::Tagged("uuid", Edn::Str(hex_uuid(value.as_uuid())));
    case Value::Kind::Keyword:
      if (auto kw = interner.resolve(value.as_keyword())) return Edn::Keyword(*kw);
      return Edn::Nil();
    case Value::Kind::Str:
      return Edn::Str(std::string(value.as_str()));
    case Value::Kind::Bytes: {
      std::string out;
      out.reserve(value.as_bytes().size() * 2);
      for (uint8_t b : value.as_bytes()) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
      return Edn::Tagged("bytes", Edn::Str(std::move(out)));
    }
    case Value::Kind::Ref:
      return tolvek_query::boundary::entity_to_edn(value.as_ref());
    case Value::Kind::Sealed: {
      const std::string type = tolvek_query::boundary::value_type_name(value.sealed_vtype());
      std::vector<tolvek_query::EdnPair> pairs;
      pairs.push_back({Edn::keyword("class"), tolvek_query::boundary::entity_to_edn(value.sealed_class())});
      pairs.push_back({Edn::keyword("type"), Edn::Keyword(tolvek_core::Keyword("db.type", type))});
      return Edn::Tagged("tolvek/redacted", Edn::Map(std::move(pairs)));
    }
  }
  return Edn::Nil();
}

}  // namespace tolvek_client::remote
