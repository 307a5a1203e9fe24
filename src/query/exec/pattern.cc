#include "query/exec/pattern.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "core/encoding.h"
#include "db/indexes.h"
#include "db/planner_stats.h"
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

using exec_detail::AttrFacts;

// Facts about attribute `id`, looked up only when it differs from the
// cached attribute's.
const AttrFacts& facts_for(const tolvek_core::Schema& schema, uint64_t id, AttrFacts& cache) {
  if (!cache.valid || cache.id != id) {
    cache.id = id;
    cache.valid = true;
    cache.attr = schema.get(EntityId(id));
    cache.is_protected = schema.is_protected(EntityId(id));
    cache.covered = tolvek_db::avet_covered(schema, EntityId(id));
  }
  return cache;
}

bool any_protected(const tolvek_core::Schema& schema) {
  for (const auto& [attr, timeline] : schema.protections())
    if (timeline.current_class()) return true;
  return false;
}

// Appends the component encodings in index order, the leading run only;
// returns how many components it holds.
size_t build_prefix(std::string& out, Index index, std::optional<EntityId> e, std::optional<EntityId> a,
                    const Value* v) {
  out.clear();
  switch (index) {
    case Index::Eavt:
      if (!e) return 0;
      e->encode_into(out);
      if (!a) return 1;
      a->encode_into(out);
      if (!v) return 2;
      v->encode_into(out);
      return 3;
    case Index::Aevt:
      if (!a) return 0;
      a->encode_into(out);
      if (!e) return 1;
      e->encode_into(out);
      if (!v) return 2;
      v->encode_into(out);
      return 3;
    case Index::Avet:
      if (!a) return 0;
      a->encode_into(out);
      if (!v) return 1;
      v->encode_into(out);
      if (!e) return 2;
      e->encode_into(out);
      return 3;
    case Index::Vaet:
      if (!v) return 0;
      v->encode_into(out);
      if (!a) return 1;
      a->encode_into(out);
      if (!e) return 2;
      e->encode_into(out);
      return 3;
  }
  return 0;
}

// The positions of an index's three components, in its key order.
constexpr std::array<Position, 3> key_order(Index index) {
  switch (index) {
    case Index::Eavt:
      return {Position::E, Position::A, Position::V};
    case Index::Aevt:
      return {Position::A, Position::E, Position::V};
    case Index::Avet:
      return {Position::A, Position::V, Position::E};
    case Index::Vaet:
      return {Position::V, Position::A, Position::E};
  }
  return {Position::E, Position::A, Position::V};
}

// An index entry's entity, attribute and value read from its key bytes,
// which the cursor has just compared and so are in cache, instead of from
// the shared datom, a separate allocation whose load waits on memory. Only
// for values of a fixed-width kind (their encoding is a tag and eight
// bytes, or a tag and one byte for Bool); false for any other value, and the
// caller reads the datom. Keys of every view start with the three
// components in the index's order (history keys add a transaction word).
struct KeyParts {
  uint64_t e = 0;
  uint64_t a = 0;
  Value v;
};

inline uint64_t be64_at(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return __builtin_bswap64(x);
}

// The fixed-width value encoded at p, its length in len; false otherwise.
[[gnu::always_inline]] inline bool read_fixed_value(const char* p, size_t avail, Value& v, size_t& len) {
  namespace tag = tolvek_core::tag;
  constexpr uint64_t kSign = uint64_t{1} << 63;
  if (avail < 2) return false;
  const auto t = static_cast<uint8_t>(p[0]);
  if (t == tag::BOOL) {
    const auto b = static_cast<uint8_t>(p[1]);
    if (b > 1) return false;
    v = Value::Bool(b == 1);
    len = 2;
    return true;
  }
  if (avail < 9) return false;
  const uint64_t u = be64_at(p + 1);
  switch (t) {
    case tag::LONG:
      v = Value::Long(static_cast<int64_t>(u ^ kSign));
      break;
    case tag::INSTANT:
      v = Value::Instant(static_cast<int64_t>(u ^ kSign));
      break;
    case tag::KEYWORD:
      v = Value::Keyword(u);
      break;
    case tag::REF:
      v = Value::Ref(EntityId(u));
      break;
    default:
      return false;
  }
  len = 9;
  return true;
}

[[gnu::always_inline]] inline bool read_key(Index index, std::string_view key, KeyParts& out) {
  const char* p = key.data();
  const size_t n = key.size();
  size_t len = 0;
  switch (index) {
    case Index::Eavt:
      if (n < 16 || !read_fixed_value(p + 16, n - 16, out.v, len)) return false;
      out.e = be64_at(p);
      out.a = be64_at(p + 8);
      return true;
    case Index::Aevt:
      if (n < 16 || !read_fixed_value(p + 16, n - 16, out.v, len)) return false;
      out.a = be64_at(p);
      out.e = be64_at(p + 8);
      return true;
    case Index::Avet:
      if (n < 8 || !read_fixed_value(p + 8, n - 8, out.v, len) || n < 16 + len) return false;
      out.a = be64_at(p);
      out.e = be64_at(p + 8 + len);
      return true;
    case Index::Vaet:
      if (!read_fixed_value(p, n, out.v, len) || n < len + 16) return false;
      out.a = be64_at(p + len);
      out.e = be64_at(p + len + 8);
      return true;
  }
  return false;
}

// One entry's five components. matches(i, want) is value_match of the
// component as a Value against want, without making the Value.
struct Components {
  uint64_t e = 0;
  uint64_t a = 0;
  const Value* v = nullptr;
  uint64_t tx = 0;
  bool added = false;

  // value_match(Value::Ref(id), want).
  static bool id_matches(uint64_t id, const Value& want) {
    if (want.kind() == VKind::Ref) return want.as_ref().raw() == id;
    if (want.kind() == VKind::Long) return want.as_long() >= 0 && static_cast<uint64_t>(want.as_long()) == id;
    return false;
  }
  bool matches(size_t i, const Value& want) const {
    switch (static_cast<Position>(i)) {
      case Position::E:
        return id_matches(e, want);
      case Position::A:
        return id_matches(a, want);
      case Position::V:
        return value_match(*v, want);
      case Position::Tx:
        return id_matches(tx, want);
      case Position::Added:
        return want.kind() == VKind::Bool && want.as_bool() == added;
    }
    return false;
  }
  Value value_at(size_t i) const {
    switch (static_cast<Position>(i)) {
      case Position::E:
        return Value::Ref(EntityId(e));
      case Position::A:
        return Value::Ref(EntityId(a));
      case Position::V:
        return *v;
      case Position::Tx:
        return Value::Ref(EntityId(tx));
      case Position::Added:
        return Value::Bool(added);
    }
    return Value();
  }
};

// The pattern's database: looked up on the run's first call and kept.
QResult<const tolvek_db::Db*> pattern_source(const ExecCtx& ctx, const Clause::Pattern& p,
                                             exec_detail::PatternConsts& resolved) {
  if (!resolved.db) {
    auto src = ctx.sources.find(p.src);
    if (src == ctx.sources.end()) return Err{QueryError::UnknownSource(p.src)};
    resolved.db = src->second;
  }
  return resolved.db;
}

// Resolves the pattern's constants, which do not depend on the row, in the
// order a row resolves its positions (attribute first), so the first error
// is the one the first row would meet. Variables never fail to resolve.
// Once all resolve they are kept for the run, with the facts about the
// view every row's scan uses; after an error they are resolved (and fail)
// again.
QResult<void> resolve_constants(ExecCtx& ctx, const Clause::Pattern& p, const tolvek_db::Db& db,
                                exec_detail::PatternConsts& resolved) {
  if (resolved.ready) return {};
  constexpr std::array<Position, 5> kOrder = {Position::A, Position::E, Position::V, Position::Tx,
                                              Position::Added};
  std::array<std::optional<Spec>, 5>& consts = resolved.consts;
  for (Position pos : kOrder) {
    const Term& t = p.term(pos);
    if (!t.is_const()) continue;
    if (pos == Position::A && t.value.is(Edn::Kind::Keyword)) {
      const std::pair<const void*, const void*> where{&t.value, &db};
      auto known = ctx.state.attr_ids.find(where);
      if (known != ctx.state.attr_ids.end()) {
        consts[at(pos)] = Spec::Value(Value::Ref(EntityId(known->second)));
        continue;
      }
      TOLVEK_TRY(consts[at(pos)], resolve_const(db, t.value, pos, &ctx.unknown_keywords));
      if (consts[at(pos)]->kind == Spec::Kind::Value)
        ctx.state.attr_ids.emplace(where, consts[at(pos)]->value.as_ref().raw());
      continue;
    }
    TOLVEK_TRY(consts[at(pos)], resolve_const(db, t.value, pos, &ctx.unknown_keywords));
  }
  resolved.ready = true;
  for (const auto& c : consts)
    if (c && c->kind == Spec::Kind::Never) resolved.never = true;
  resolved.schema_protects = any_protected(db.schema());
  // Outside the history view an index has one key per triple, made of
  // the three components alone (see db/indexes.h).
  resolved.triple_keys = db.view().kind() != tolvek_db::DbView::Kind::History;
  // Fetching lookups ahead pays only when the entity index outgrows the
  // caches: at 100,000 entries (a few MB) the hints cost a fifth more per
  // row, at 1,000,000 they save nearly half.
  constexpr size_t kFetchAheadEntries = size_t{1} << 18;
  resolved.fetch_ahead = db.indexes()[tolvek_db::index_number(Index::Eavt)].size() >= kFetchAheadEntries;
  return {};
}

// The attribute a row fixes (a constant, or a variable the row binds), with
// its facts.
struct AttrChoice {
  std::optional<EntityId> id;
  const AttrFacts* facts = nullptr;
};

// The index a row's scan runs over and how many of its key's components
// the prefix holds.
struct ScanChoice {
  Index index = Index::Eavt;
  size_t in_prefix = 0;
};

// What each entry is tested against and what it binds, in position order
// (the tests have no effects, so their order is free).
struct EntryChecks {
  std::array<uint8_t, 5> tests{}, binds{};
  size_t n_tests = 0, n_binds = 0;
};

EntryChecks checks_of(const std::array<Demand, 5>& d) {
  EntryChecks out;
  for (size_t i = 0; i < 5; ++i) {
    if (d[i].kind == Demand::Kind::Match || (d[i].kind == Demand::Kind::Bind && d[i].same_as >= 0))
      out.tests[out.n_tests++] = static_cast<uint8_t>(i);
    else if (d[i].kind == Demand::Kind::Bind)
      out.binds[out.n_binds++] = static_cast<uint8_t>(i);
  }
  return out;
}

// One pattern over the rows of one call: each row in turn fixes what the
// positions demand, chooses its scan, and extends copies of itself with
// the entries that match into `out`.
class PatternScan {
 public:
  PatternScan(ExecCtx& ctx, const Clause::Pattern& p, const tolvek_db::Db& db,
              exec_detail::PatternConsts& resolved, const RowSet& rows, RowSet& out)
      : ctx_(ctx),
        p_(p),
        db_(db),
        schema_(db.schema()),
        resolved_(resolved),
        rows_(rows),
        out_(out),
        prefix_(ctx.scan_prefix),
        // One cursor per index for all rows: rows come sorted, so their
        // prefixes mostly ascend and each lookup starts where the previous
        // one ended.
        cursors_(ctx.scan_cursors(db)) {
    // Whether the rows appended so far are in order (see RowSet), so that
    // the sort after the clause has nothing to check. Input rows in order
    // (one row always is) keep their order in what they extend when every
    // slot the scan binds lies above every slot they bind: rows made from
    // different input rows then first differ where those did.
    const std::optional<int64_t> input_floor = rows.order_floor();
    in_order_ = input_floor.has_value();
    top_input_slot_ = input_floor.value_or(-1);
  }

  bool in_order() const { return in_order_; }

  // Extends row `row_index` with every entry that matches it.
  QResult<void> extend_row(size_t row_index) {
    const RowRef row = rows_[row_index];
    set_demands(row);
    const AttrChoice attr = fix_attribute();
    const ScanChoice scan = choose_scan(attr);
    auto& cursor = cursors_[tolvek_db::index_number(scan.index)];
    if (!cursor) cursor = db_.indexes()[tolvek_db::index_number(scan.index)].cursor();
    if (resolved_.fetch_ahead && scan.index == Index::Eavt && attr.id &&
        d_[at(Position::E)].kind == Demand::Kind::Match && !p_.e().is_const() && scan.in_prefix == 2)
      fetch_lookups_ahead(*cursor, row_index, *attr.id);
    // Without the transaction and added positions a fixed-width entry is
    // read from its key alone.
    const bool key_only = d_[at(Position::Tx)].kind == Demand::Kind::Ignore &&
                          d_[at(Position::Added)].kind == Demand::Kind::Ignore;
    const EntryChecks checks = checks_of(d_);
    if (in_order_) in_order_ = yields_rows_in_order(scan, checks, key_only);
    reserve_for_prefix(scan, checks, attr);
    return scan_entries(row, *cursor, scan.index, key_only, without_prefix_tests(checks, scan));
  }

 private:
  // What each position demands of a datom for `row`.
  void set_demands(RowRef row) {
    for (size_t i = 0; i < 5; ++i) {
      Demand& x = d_[i];
      x.same_as = -1;
      const Term& t = p_.terms[i];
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
            if (d_[j].kind == Demand::Kind::Bind && d_[j].slot == x.slot && d_[j].same_as < 0) {
              x.same_as = static_cast<int>(j);
              break;
            }
        }
      } else {
        x.kind = Demand::Kind::Match;
        x.value = &resolved_.consts[i]->value;
      }
    }
  }

  // The attribute id, and the value position coerced to its type.
  AttrChoice fix_attribute() {
    const Demand& da = d_[at(Position::A)];
    Demand& dv = d_[at(Position::V)];
    AttrChoice out;
    if (da.kind != Demand::Kind::Match) return out;
    const std::optional<uint64_t> a_id = id_of(*da.value);
    if (!a_id) return out;
    out.id = EntityId(*a_id);
    out.facts = &facts_for(schema_, *a_id, resolved_.attr_facts);
    if (out.facts->attr && dv.kind == Demand::Kind::Match && dv.value->kind() == VKind::Long) {
      dv.owned = coerce_for_type(*dv.value, out.facts->attr->value_type);
      dv.value = &dv.owned;
    }
    return out;
  }

  // The index and key prefix the bound positions allow; the prefix goes
  // to prefix_.
  ScanChoice choose_scan(const AttrChoice& attr) {
    const Demand& de = d_[at(Position::E)];
    const Demand& dv = d_[at(Position::V)];
    const std::optional<EntityId>& a = attr.id;
    const AttrFacts* facts = attr.facts;
    std::optional<EntityId> e_id;
    if (de.kind == Demand::Kind::Match)
      if (auto n = id_of(*de.value)) e_id = EntityId(*n);
    const Value* v = dv.kind == Demand::Kind::Match ? dv.value : nullptr;
    // Sealed storage: a protected attribute's value is compared after
    // opening, never sought by key.
    if (v && (facts ? facts->is_protected : resolved_.schema_protects)) v = nullptr;
    ScanChoice out;
    if (e_id) {
      out.index = Index::Eavt;
      out.in_prefix = build_prefix(prefix_, out.index, e_id, a, a ? v : nullptr);
    } else if (a && v && facts->covered) {
      out.index = Index::Avet;
      out.in_prefix = build_prefix(prefix_, out.index, std::nullopt, a, v);
    } else if (a && v && v->kind() == VKind::Ref) {
      out.index = Index::Vaet;
      out.in_prefix = build_prefix(prefix_, out.index, std::nullopt, a, v);
    } else if (a) {
      // A covered attribute has the same entries in AVET as in AEVT, so a
      // scan of all of them visits the same datoms either way, and without
      // hydration nothing but their order differs. When the value's new
      // variable sorts before the entity's, AVET's order (value, entity)
      // is the order of the rows it yields, and the sort after the clause
      // finds them in order.
      const bool value_first = de.kind == Demand::Kind::Bind && dv.kind == Demand::Kind::Bind &&
                               dv.same_as < 0 && dv.slot < de.slot && facts->covered &&
                               !(ctx_.hydrator && facts->is_protected);
      out.index = value_first ? Index::Avet : Index::Aevt;
      out.in_prefix = build_prefix(prefix_, out.index, std::nullopt, a, nullptr);
    } else if (v && v->kind() == VKind::Ref) {
      out.index = Index::Vaet;
      out.in_prefix = build_prefix(prefix_, out.index, std::nullopt, std::nullopt, v);
    } else {
      out.index = Index::Eavt;
      prefix_.clear();
      out.in_prefix = 0;
    }
    return out;
  }

  // One lookup per row by a bound entity and a constant attribute: in an
  // index larger than the caches each lands in a leaf not in cache, and
  // its loads wait on memory one after the other. The lookups of the
  // next rows are known, so their leaves are fetched ahead: two rows on,
  // the search arrays; one row on, the key.
  void fetch_lookups_ahead(tolvek_db::IndexMap::Cursor& cursor, size_t row_index, EntityId a) {
    for (size_t ahead = 1; ahead <= 2 && row_index + ahead < rows_.size(); ++ahead) {
      const Value* next = rows_[row_index + ahead].get(p_.e().var.slot);
      const auto id = next ? id_of(*next) : std::nullopt;
      if (!id) continue;
      // The two ids' encodings: eight bytes each, big-endian.
      std::array<char, 16> hint;
      const uint64_t words[2] = {__builtin_bswap64(*id), __builtin_bswap64(a.raw())};
      std::memcpy(hint.data(), words, sizeof words);
      cursor.prefetch(std::string_view(hint.data(), hint.size()), ahead == 1);
    }
  }

  // Whether the rows this input row yields come out in order. Keys
  // ascend strictly, and each is the prefix followed by the encodings of
  // the components after it. When those components are exactly the
  // positions that bind, in the order of their slots, and every entry is
  // read from its key (so each value is of a fixed-width variant), the
  // rows bind the same slots and agree on all others, and they compare
  // as their keys do: the encodings are self-delimiting, and within a
  // variant, and between variants by tag, they sort in value_order.
  bool yields_rows_in_order(const ScanChoice& scan, const EntryChecks& checks, bool key_only) const {
    const std::array<Position, 3> comps = key_order(scan.index);
    bool in_order = resolved_.triple_keys && key_only && checks.n_binds == 3 - scan.in_prefix;
    for (size_t j = scan.in_prefix; j < 3 && in_order; ++j) {
      const Demand& x = d_[at(comps[j])];
      in_order = x.kind == Demand::Kind::Bind && x.same_as < 0 &&
                 static_cast<int64_t>(x.slot) > top_input_slot_ &&
                 (j == scan.in_prefix || x.slot > d_[at(comps[j - 1])].slot);
    }
    return in_order;
  }

  // A scan of a whole attribute that tests nothing but the attribute
  // (which its prefix fixes) makes a row of every entry: room for all
  // of them up front spares the row set its growth, which at hundreds of
  // thousands of rows copies the values again and again. So does a scan of
  // one value of an attribute in AVET that tests nothing else, with room
  // for the attribute's entries per distinct value. The counts come from
  // statistics already built (the planner builds them); they only size the
  // room.
  void reserve_for_prefix(const ScanChoice& scan, const EntryChecks& checks, const AttrChoice& attr) {
    if (!attr.id || !db_.stats_built()) return;
    const bool whole = scan.in_prefix == 1 && (scan.index == Index::Aevt || scan.index == Index::Avet) &&
                       checks.n_tests == 1 && checks.tests[0] == at(Position::A);
    // (A unique attribute has one entry per value: nothing to size.)
    const bool one_value = scan.in_prefix == 2 && scan.index == Index::Avet && checks.n_tests == 2 &&
                           attr.facts->attr && !attr.facts->attr->unique;
    if (!whole && !one_value) return;
    if (const tolvek_db::AttrStats* st = db_.planner_stats().per_attr.find(*attr.id))
      out_.reserve_more(whole ? st->count : st->count / std::max<uint64_t>(st->distinct_values, 1));
  }

  // The checks without the tests of the positions the scan's prefix fixes:
  // every entry under the prefix holds exactly those components (the
  // encodings are self-delimiting), so a value that demands one matches it
  // (the prefix was built from that value, and a component equal to it
  // matches). Protected values are never in a prefix.
  static EntryChecks without_prefix_tests(const EntryChecks& checks, const ScanChoice& scan) {
    const std::array<Position, 3> comps = key_order(scan.index);
    EntryChecks out = checks;
    out.n_tests = 0;
    for (size_t k = 0; k < checks.n_tests; ++k) {
      const uint8_t i = checks.tests[k];
      bool fixed = false;
      for (size_t j = 0; j < scan.in_prefix; ++j) fixed = fixed || i == at(comps[j]);
      if (!fixed) out.tests[out.n_tests++] = i;
    }
    return out;
  }

  // Scans prefix_ and appends a copy of `row` extended by each entry that
  // passes the checks, charging fuel per entry visited.
  QResult<void> scan_entries(RowRef row, tolvek_db::IndexMap::Cursor& cursor, Index index, bool key_only,
                             const EntryChecks& checks) {
    KeyParts parts;
    Value opened;
    for (cursor.seek(prefix_); cursor.valid(); cursor.next()) {
      TOLVEK_CHECK(ctx_.charge());
      ++ctx_.datoms_visited;
      // The entry's components as plain words: most positions only compare
      // an id, and a Value is made only for a position that binds.
      Components c;
      if (key_only && read_key(index, cursor.key(), parts) &&
          !(ctx_.hydrator && facts_for(schema_, parts.a, resolved_.hydrate_facts).is_protected)) {
        c.e = parts.e;
        c.a = parts.a;
        c.v = &parts.v;
      } else {
        in_order_ = false;
        const tolvek_core::Datom& datom = *cursor.value();
        c = {datom.e.raw(), datom.a.raw(), &datom.v, datom.tx.raw(), datom.added};
        if (ctx_.hydrator && facts_for(schema_, datom.a.raw(), resolved_.hydrate_facts).is_protected) {
          TOLVEK_TRY(auto seen, hydrate(db_, ctx_.hydrator.get(), datom.a, datom.e, datom.v));
          if (!seen) continue;  // hidden
          opened = std::move(*seen);
          c.v = &opened;
        }
      }
      bool ok = true;
      for (size_t k = 0; k < checks.n_tests && ok; ++k) {
        const size_t i = checks.tests[k];
        const Demand& x = d_[i];
        ok = x.kind == Demand::Kind::Match
                 ? c.matches(i, *x.value)
                 : value_match(c.value_at(i), c.value_at(static_cast<size_t>(x.same_as)));
      }
      if (!ok) continue;
      // The match extends a copy of the row in the output buffer.
      out_.add_copy(row);
      const size_t r = out_.size() - 1;
      for (size_t k = 0; k < checks.n_binds; ++k)
        out_.set(r, d_[checks.binds[k]].slot, c.value_at(checks.binds[k]));
    }
    return {};
  }

  ExecCtx& ctx_;
  const Clause::Pattern& p_;
  const tolvek_db::Db& db_;
  const tolvek_core::Schema& schema_;
  exec_detail::PatternConsts& resolved_;
  const RowSet& rows_;
  RowSet& out_;
  std::string& prefix_;
  ExecCtx::ScanCursors& cursors_;
  std::array<Demand, 5> d_;
  bool in_order_ = false;
  int64_t top_input_slot_ = -1;
};

}  // namespace

QResult<RowSet> eval_pattern(ExecCtx& ctx, const Clause::Pattern& p, const RowSet& rows) {
  exec_detail::PatternConsts& resolved = ctx.state.pattern_consts[&p];
  TOLVEK_TRY(const tolvek_db::Db* db, pattern_source(ctx, p, resolved));
  RowSet out = ctx.take_rows(rows.width());
  if (rows.empty()) return out;
  TOLVEK_CHECK(resolve_constants(ctx, p, *db, resolved));
  if (resolved.never) return out;
  PatternScan scan(ctx, p, *db, resolved, rows, out);
  // Rows of a join mostly extend into one row each: room for as many up
  // front spares the set its growth.
  if (rows.size() > 1) out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) TOLVEK_CHECK(scan.extend_row(i));
  if (scan.in_order()) out.mark_in_order();
  return out;
}

}  // namespace tolvek_query::exec
