/*
 * Turns a pull pattern in EDN into a PullPattern by recursive descent. parse_nested walks the
 * elements of one pattern and hands each attribute to parse_attr_spec, which resolves it through
 * resolve_attr and then applies its options. The value of a map entry goes through
 * parse_sub_select, which calls parse_nested again one level down, so the two recurse into each
 * other. The only state passed along is the idents table and the nesting level, and the first
 * error ends the whole parse.
 */
#include "query/pull/pattern.h"

#include <string>
#include <utility>

namespace tolvek_query::pull {
namespace {

using tolvek_core::Err;
using tolvek_core::Keyword;

QueryError parse_error(std::string text) { return QueryError::Parse(std::move(text)); }

// Tested only on a bare keyword element; inside a vector or as a map key, :db/id is looked up like
// an ordinary attribute.
bool is_db_id(const Keyword& k) { return k.namespace_ == std::optional<std::string>("db") && k.name == "id"; }

QResult<PullPattern> parse_nested(const tolvek_db::Idents& idents, const Edn& edn, int nesting);

// The sub-selection a map entry's value asks for.
QResult<SubSelect> parse_sub_select(const tolvek_db::Idents& idents, const Edn& value, int nesting) {
  if (value.is(Edn::Kind::Long)) {
    // Must come before the cast, which would turn -1 into 2^64-1 levels. Zero is accepted.
    if (value.long_value() < 0) return Err{parse_error("bad recursion depth")};
    return SubSelect::depth(static_cast<uint64_t>(value.long_value()));
  }
  if (value.is(Edn::Kind::Symbol) && value.text() == "...") return SubSelect::unbounded();
  // `nesting` is the level of the pattern holding the map, 1 for the outermost. A pattern at level
  // 256 may still use a depth or `...`, but not another pattern.
  if (nesting >= kMaxPatternNesting) return Err{parse_error("pull pattern nested too deeply")};
  TOLVEK_TRY(PullPattern nested, parse_nested(idents, value, nesting + 1));
  return SubSelect::nested(std::make_shared<const PullPattern>(std::move(nested)));
}

QResult<PullPattern> parse_nested(const tolvek_db::Idents& idents, const Edn& edn, int nesting) {
  if (!edn.is(Edn::Kind::List) && !edn.is(Edn::Kind::Vector))
    return Err{parse_error("pull pattern must be a vector")};
  PullPattern out;
  for (const Edn& element : edn.items()) {
    switch (element.kind()) {
      case Edn::Kind::Keyword: {
        if (is_db_id(element.keyword_value())) {
          out.db_id = true;
          break;
        }
        TOLVEK_TRY(PullSpec spec, parse_attr_spec(idents, element, SubSelect::plain()));
        out.specs.push_back(std::move(spec));
        break;
      }
      case Edn::Kind::Symbol:
        if (element.text() != "*") return Err{parse_error("bad pull spec " + element.display())};
        out.wildcard = true;
        break;
      case Edn::Kind::Vector: {
        TOLVEK_TRY(PullSpec spec, parse_attr_spec(idents, element, SubSelect::plain()));
        out.specs.push_back(std::move(spec));
        break;
      }
      case Edn::Kind::Map:
        for (const EdnPair& pair : element.pairs()) {
          // The value is parsed before its key, so when both are bad the value's error is
          // reported. The key may itself be a vector with options.
          TOLVEK_TRY(SubSelect sub, parse_sub_select(idents, pair.second, nesting));
          TOLVEK_TRY(PullSpec spec, parse_attr_spec(idents, pair.first, std::move(sub)));
          out.specs.push_back(std::move(spec));
        }
        break;
      default:
        return Err{parse_error("bad pull spec " + element.display())};
    }
  }
  return out;
}

// Applies one option pair to `spec`.
QResult<void> apply_option(PullSpec& spec, const Edn& key, const Edn& value) {
  if (!key.is(Edn::Kind::Keyword)) return Err{parse_error("unknown attribute option " + key.display())};
  // The namespace is ignored, and a repeated option overwrites the earlier one. A nil :as or
  // :default is stored as a present value, distinct from an option not given.
  const std::string& name = key.keyword_value().name;
  if (name == "as") {
    spec.as = value;
  } else if (name == "default") {
    spec.default_ = value;
  } else if (name == "limit") {
    if (value.is(Edn::Kind::Nil)) {
      spec.limit = PullLimit::unlimited();
    } else if (value.is(Edn::Kind::Long) && value.long_value() >= 0) {
      spec.limit = PullLimit::count(static_cast<uint64_t>(value.long_value()));
    } else {
      return Err{parse_error("bad :limit value")};
    }
  } else {
    return Err{parse_error("unknown attribute option " + key.display())};
  }
  return {};
}

}  // namespace

QResult<PullPattern> parse_pattern(const tolvek_db::Db& db, const Edn& edn) {
  return parse_nested(db.idents(), edn, 1);
}

QResult<PullSpec> parse_attr_spec(const tolvek_db::Idents& idents, const Edn& edn, SubSelect sub) {
  PullSpec spec;
  spec.sub = std::move(sub);
  if (edn.is(Edn::Kind::Keyword)) {
    TOLVEK_TRY(spec.attr, resolve_attr(idents, edn.keyword_value()));
    return spec;
  }
  if (!edn.is(Edn::Kind::Vector)) return Err{parse_error("bad attribute spec " + edn.display())};
  const auto items = edn.items();
  if (items.empty()) return Err{parse_error("empty attribute spec")};
  if (!items[0].is(Edn::Kind::Keyword)) return Err{parse_error("bad attribute spec " + edn.display())};
  TOLVEK_TRY(spec.attr, resolve_attr(idents, items[0].keyword_value()));
  // Options are read as pairs: a trailing key without its value fails
  // before the key itself is looked at.
  for (size_t i = 1; i < items.size(); i += 2) {
    if (i + 1 >= items.size()) return Err{parse_error("attribute option requires a value")};
    TOLVEK_CHECK(apply_option(spec, items[i], items[i + 1]));
  }
  return spec;
}

QResult<PullAttr> resolve_attr(const tolvek_db::Idents& idents, const Keyword& keyword) {
  PullAttr attr;
  attr.key = keyword;
  Keyword lookup = keyword;
  // Only one underscore is dropped: :a/__b is the reverse of :a/_b. The emptiness test guards
  // front(), and attr.key keeps the underscore because only `lookup` is changed.
  if (!keyword.name.empty() && keyword.name.front() == '_') {
    attr.reverse = true;
    lookup.name.erase(0, 1);
  }
  const auto id = idents.entid(lookup);
  if (!id) return Err{QueryError::UnknownIdent(std::move(lookup))};
  attr.id = *id;
  return attr;
}

}  // namespace tolvek_query::pull
