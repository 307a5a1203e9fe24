/*
 * Turns the constants and arguments of query clauses into entity ids, attribute ids, databases and
 * match demands. The static helpers read plain numbers and bound values; entity_const builds on
 * them and is in turn used by entity_arg for calls and by resolve_const for patterns. Failure
 * takes two forms throughout: an empty result or Spec::Never means nothing can match, while an Err
 * stops the query. No state is kept between calls.
 */
#include "query/exec/match.h"

#include "query/edn_names.h"

namespace tolvek_query::exec {

using tolvek_core::Err;
using Kind = tolvek_core::Value::Kind;

namespace {

// The number of a non-negative Long or of an #eid tag around one.
std::optional<uint64_t> nonneg_long(const Edn& e) {
  if (e.is(Edn::Kind::Long) && e.long_value() >= 0) return static_cast<uint64_t>(e.long_value());
  return std::nullopt;
}

// The entity a resolved E / Tx / A value names: a Ref, or a non-negative Long.
std::optional<EntityId> entity_of(const Value& v) {
  if (v.kind() == Kind::Ref) return v.as_ref();
  if (v.kind() == Kind::Long && v.as_long() >= 0) return EntityId(static_cast<uint64_t>(v.as_long()));
  return std::nullopt;
}

}  // namespace

// Unwraps one #eid tag: 5 and #eid 5 both give 5, while #eid -5 or another tag gives none. Whether
// such an attribute exists is not checked.
std::optional<uint64_t> numeric_attr_const(const Edn& e) {
  if (auto n = nonneg_long(e)) return n;
  if (e.is(Edn::Kind::Tagged) && e.tag() == "eid") return nonneg_long(e.inner());
  return std::nullopt;
}

// Across kinds only a Long can match, on either side. This is not transitive: Long 5 matches both
// Ref 5 and Instant 5, which do not match each other. Components::id_matches in pattern.cc repeats
// the Ref rules and must stay in step.
bool value_match(const Value& a, const Value& b) {
  if (a.kind() == b.kind()) return a == b;
  auto long_other = [](const Value& l, const Value& o) {
    const int64_t n = l.as_long();
    if (o.kind() == Kind::Instant) return n == o.as_instant();
    // Without the sign test, -1 would cast to 2^64-1 and could equal a real raw id.
    if (o.kind() == Kind::Ref) return n >= 0 && static_cast<uint64_t>(n) == o.as_ref().raw();
    return false;
  };
  if (a.kind() == Kind::Long) return long_other(a, b);
  if (b.kind() == Kind::Long) return long_other(b, a);
  return false;
}

QResult<std::optional<EntityId>> entity_const(const tolvek_db::Db& db, const Edn& edn,
                                              boundary::UnknownKeywords* unknown) {
  using R = std::optional<EntityId>;
  switch (edn.kind()) {
    case Edn::Kind::Long:
    case Edn::Kind::Tagged: {
      auto v = boundary::edn_to_value(&db, edn, unknown);
      if (!v) return R{};
      return entity_of(*v);
    }
    case Edn::Kind::Keyword:
      // An unknown keyword here is simply no entity, but as the attribute of a lookup ref below it
      // is an error.
      return db.idents().entid(edn.keyword_value());
    case Edn::Kind::Vector: {
      auto items = edn.items();
      if (items.size() != 2 || !items[0].is(Edn::Kind::Keyword)) return R{};
      auto attr = db.idents().entid(items[0].keyword_value());
      if (!attr) return Err{QueryError::UnknownIdent(items[0].keyword_value())};
      auto v = boundary::edn_to_value(&db, items[1], unknown);
      if (!v) return R{};
      // The lookup needs the value in the attribute's own type, so a Long is coerced first; with
      // no schema entry it is used as converted.
      if (const auto* a = db.schema().get(*attr)) *v = coerce_for_type(*v, a->value_type);
      return db.lookup(*attr, *v);
    }
    default:
      return R{};
  }
}

QResult<uint64_t> attr_const(const tolvek_db::Idents& idents, const Term& term) {
  if (!term.is_const()) return Err{QueryError::Type("attribute argument must be a constant")};
  const Edn& c = term.value;
  if (auto n = numeric_attr_const(c)) return *n;
  if (c.is(Edn::Kind::Keyword)) {
    if (auto id = idents.entid(c.keyword_value())) return id->raw();
    return Err{QueryError::UnknownIdent(c.keyword_value())};
  }
  return Err{QueryError::Type("bad attribute argument " + c.display())};
}

QResult<std::optional<EntityId>> entity_arg(const tolvek_db::Db& db, RowRef row, const Term& term,
                                            boundary::UnknownKeywords* unknown) {
  if (term.is_var()) {
    const Value* v = row.get(term.var.slot);
    if (!v) return Err{QueryError::Unbound(term.var.name)};
    // A keyword held by a variable gives no entity, since idents are consulted only for constants.
    return entity_of(*v);
  }
  if (term.is_blank()) return Err{QueryError::Parse("entity argument cannot be _")};
  return entity_const(db, term.value, unknown);
}

// With arguments ($h ?e :a) the result is the source $h and the span (?e :a), which still points
// into the caller's terms.
QResult<std::pair<const tolvek_db::Db*, std::span<const Term>>> db_context_args(const ExecCtx& ctx,
                                                                                std::span<const Term> args) {
  using R = std::pair<const tolvek_db::Db*, std::span<const Term>>;
  if (!args.empty() && args[0].is_const() && args[0].value.is(Edn::Kind::Symbol) &&
      args[0].value.text().starts_with("$")) {
    auto it = ctx.sources.find(args[0].value.text());
    if (it == ctx.sources.end()) return Err{QueryError::UnknownSource(std::string(args[0].value.text()))};
    return R{it->second, args.subspan(1)};
  }
  const tolvek_db::Db* db = ctx.default_db();
  if (!db) return Err{QueryError::UnknownSource("$")};
  return R{db, args};
}

QResult<Spec> resolve_const(const tolvek_db::Db& db, const Edn& c, Position position,
                            boundary::UnknownKeywords* unknown) {
  switch (position) {
    case Position::E:
    case Position::Tx: {
      TOLVEK_TRY(auto e, entity_const(db, c, unknown));
      return e ? Spec::Value(Value::Ref(*e)) : Spec::Never();
    }
    case Position::A: {
      // Attribute demands are always Refs; resolve_constants in pattern.cc relies on this when it
      // caches the id through as_ref.
      if (auto n = numeric_attr_const(c)) return Spec::Value(Value::Ref(EntityId(*n)));
      if (c.is(Edn::Kind::Keyword)) {
        if (auto id = db.idents().entid(c.keyword_value())) return Spec::Value(Value::Ref(*id));
        return Err{QueryError::UnknownIdent(c.keyword_value())};
      }
      return Spec::Never();
    }
    case Position::V: {
      // Plain conversion must come first: as an entity, 5 would become Ref 5, and the pattern's
      // later coercion to the attribute's type applies only to a Long.
      if (auto v = boundary::edn_to_value(&db, c, unknown)) return Spec::Value(std::move(*v));
      TOLVEK_TRY(auto e, entity_const(db, c, unknown));
      return e ? Spec::Value(Value::Ref(*e)) : Spec::Never();
    }
    case Position::Added:
      if (c.is(Edn::Kind::Bool)) return Spec::Value(Value::Bool(c.bool_value()));
      return Spec::Never();
  }
  return Spec::Never();
}

}  // namespace tolvek_query::exec
