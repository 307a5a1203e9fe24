#include "query/exec/pattern.h"

#include <array>
#include <optional>
#include <string>

#include "db/indexes.h"
#include "query/exec/match.h"
#include "query/hydrate.h"

namespace tolvek_query::exec {

using tolvek_core::Err;
using tolvek_core::Index;
using VKind = tolvek_core::Value::Kind;

namespace {

// What one position demands for the current row, without copies: a value
// to match (pointing into the row, the constant cache or `owned`), a slot
// to bind, nothing, or no match at all.
struct Demand {
  enum class Kind : uint8_t { Ignore, Bind, Match, Never } kind = Kind::Ignore;
  uint32_t slot = 0;
  // Bind: an earlier position of this pattern binds the same slot.
  int same_as = -1;
  const Value* value = nullptr;
  Value owned;
};

// The slot of a position in the per-position arrays below.
constexpr size_t at(Position p) { return static_cast<size_t>(p); }

std::optional<uint64_t> id_of(const Value& v) {
  if (v.kind() == VKind::Ref) return v.as_ref().raw();
  if (v.kind() == VKind::Long && v.as_long() >= 0) return static_cast<uint64_t>(v.as_long());
  return std::nullopt;
}

// Facts about one attribute, looked up once per run of equal attributes.
struct AttrFacts {
  uint64_t id = ~uint64_t{0};
  bool valid = false;
  const tolvek_core::Attribute* attr = nullptr;
  bool is_protected = false;
};

const AttrFacts& facts_for(const tolvek_core::Schema& schema, uint64_t id, AttrFacts& cache) {
  if (!cache.valid || cache.id != id) {
    cache.id = id;
    cache.valid = true;
    cache.attr = schema.get(EntityId(id));
    cache.is_protected = schema.is_protected(EntityId(id));
  }
  return cache;
}

bool any_protected(const tolvek_core::Schema& schema) {
  for (const auto& [attr, timeline] : schema.protections())
    if (timeline.current_class()) return true;
  return false;
}

// Appends the component encodings in index order; the leading run only.
void build_prefix(std::string& out, Index index, std::optional<EntityId> e, std::optional<EntityId> a,
                  const Value* v) {
  out.clear();
  switch (index) {
    case Index::Eavt:
      if (!e) return;
      e->encode_into(out);
      if (!a) return;
      a->encode_into(out);
      if (v) v->encode_into(out);
      return;
    case Index::Aevt:
      if (!a) return;
      a->encode_into(out);
      if (e) {
        e->encode_into(out);
        if (v) v->encode_into(out);
      }
      return;
    case Index::Avet:
      if (!a) return;
      a->encode_into(out);
      if (v) {
        v->encode_into(out);
        if (e) e->encode_into(out);
      }
      return;
    case Index::Vaet:
      if (!v) return;
      v->encode_into(out);
      if (a) {
        a->encode_into(out);
        if (e) e->encode_into(out);
      }
      return;
  }
}

}  // namespace

QResult<std::vector<Row>> eval_pattern(ExecCtx& ctx, const Clause::Pattern& p, std::vector<Row> rows) {
  auto src = ctx.sources.find(p.src);
  if (src == ctx.sources.end()) return Err{QueryError::UnknownSource(p.src)};
  const tolvek_db::Db& db = *src->second;
  const tolvek_core::Schema& schema = db.schema();
  std::vector<Row> out;
  if (rows.empty()) return out;

  // Constants do not depend on the row: resolve them once, in the order a
  // row resolves its positions (attribute first), so the first error is the
  // one the first row would meet. Variables never fail to resolve.
  constexpr std::array<Position, 5> kOrder = {Position::A, Position::E, Position::V, Position::Tx,
                                              Position::Added};
  std::array<std::optional<Spec>, 5> consts;
  for (Position pos : kOrder) {
    const Term& t = p.term(pos);
    if (!t.is_const()) continue;
    TOLVEK_TRY(consts[at(pos)], resolve_const(db, t.value, pos, &ctx.unknown_keywords));
  }
  bool never_const = false;
  for (const auto& c : consts)
    if (c && c->kind == Spec::Kind::Never) never_const = true;
  if (never_const) return out;

  const bool schema_protects = any_protected(schema);
  AttrFacts attr_cache, hydrate_cache;
  std::string prefix;
  std::array<Demand, 5> d;
  // One cursor per index for all rows: rows come sorted, so their prefixes
  // mostly ascend and each lookup starts where the previous one ended.
  std::array<std::optional<tolvek_db::IndexMap::Cursor>, 4> cursors;

  for (const Row& row : rows) {
    for (size_t i = 0; i < 5; ++i) {
      Demand& x = d[i];
      x.same_as = -1;
      const Term& t = p.terms[i];
      if (t.is_blank()) {
        x.kind = Demand::Kind::Ignore;
      } else if (t.is_var()) {
        if (const Value* v = row.get(t.var.slot)) {
          x.kind = Demand::Kind::Match;
          x.value = v;
        } else {
          x.kind = Demand::Kind::Bind;
          x.slot = t.var.slot;
          for (size_t j = 0; j < i; ++j)
            if (d[j].kind == Demand::Kind::Bind && d[j].slot == x.slot && d[j].same_as < 0) {
              x.same_as = static_cast<int>(j);
              break;
            }
        }
      } else {
        x.kind = Demand::Kind::Match;
        x.value = &consts[i]->value;
      }
    }
    // Attribute id, and the value position coerced to its type.
    Demand& de = d[at(Position::E)];
    Demand& da = d[at(Position::A)];
    Demand& dv = d[at(Position::V)];
    std::optional<uint64_t> a_id;
    if (da.kind == Demand::Kind::Match) a_id = id_of(*da.value);
    const AttrFacts* facts = a_id ? &facts_for(schema, *a_id, attr_cache) : nullptr;
    if (facts && facts->attr && dv.kind == Demand::Kind::Match && dv.value->kind() == VKind::Long) {
      dv.owned = coerce_for_type(*dv.value, facts->attr->value_type);
      dv.value = &dv.owned;
    }

    // Index choice.
    std::optional<EntityId> e_id;
    if (de.kind == Demand::Kind::Match)
      if (auto n = id_of(*de.value)) e_id = EntityId(*n);
    const Value* v = dv.kind == Demand::Kind::Match ? dv.value : nullptr;
    // Sealed storage: a protected attribute's value is compared after
    // opening, never sought by key.
    if (v && (facts ? facts->is_protected : schema_protects)) v = nullptr;
    const std::optional<EntityId> a = a_id ? std::optional<EntityId>(EntityId(*a_id)) : std::nullopt;
    Index index;
    if (e_id) {
      index = Index::Eavt;
      build_prefix(prefix, index, e_id, a, a ? v : nullptr);
    } else if (a && v && tolvek_db::avet_covered(schema, *a)) {
      index = Index::Avet;
      build_prefix(prefix, index, std::nullopt, a, v);
    } else if (a && v && v->kind() == VKind::Ref) {
      index = Index::Vaet;
      build_prefix(prefix, index, std::nullopt, a, v);
    } else if (a) {
      index = Index::Aevt;
      build_prefix(prefix, index, std::nullopt, a, nullptr);
    } else if (v && v->kind() == VKind::Ref) {
      index = Index::Vaet;
      build_prefix(prefix, index, std::nullopt, std::nullopt, v);
    } else {
      index = Index::Eavt;
      prefix.clear();
    }

    auto& cursor = cursors[tolvek_db::index_number(index)];
    if (!cursor) cursor = db.indexes()[tolvek_db::index_number(index)].cursor();
    for (cursor->seek(prefix); cursor->valid(); cursor->next()) {
      TOLVEK_CHECK(ctx.charge());
      ++ctx.datoms_visited;
      const tolvek_core::Datom& datom = *cursor->value();
      const Value* value = &datom.v;
      Value opened;
      if (ctx.hydrator && facts_for(schema, datom.a.raw(), hydrate_cache).is_protected) {
        TOLVEK_TRY(auto seen, hydrate(db, ctx.hydrator.get(), datom.a, datom.e, datom.v));
        if (!seen) continue;  // hidden
        opened = std::move(*seen);
        value = &opened;
      }
      const std::array<Value, 5> comp = {Value::Ref(datom.e), Value::Ref(datom.a), Value(),
                                         Value::Ref(datom.tx), Value::Bool(datom.added)};
      auto component = [&](size_t i) -> const Value& { return i == at(Position::V) ? *value : comp[i]; };
      bool ok = true;
      for (size_t i = 0; i < 5 && ok; ++i) {
        const Demand& x = d[i];
        if (x.kind == Demand::Kind::Match) {
          ok = value_match(component(i), *x.value);
        } else if (x.kind == Demand::Kind::Bind && x.same_as >= 0) {
          ok = value_match(component(i), component(static_cast<size_t>(x.same_as)));
        }
      }
      if (!ok) continue;
      Row& r = out.emplace_back(row);
      for (size_t i = 0; i < 5; ++i)
        if (d[i].kind == Demand::Kind::Bind && d[i].same_as < 0) r.set(d[i].slot, component(i));
    }
  }
  return out;
}

}  // namespace tolvek_query::exec
