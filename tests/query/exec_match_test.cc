// Unification equality, coercion, entity and attribute resolution, the data
// source of a call, pattern-constant resolution, result binding and the
// row order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "query/exec/bind.h"
#include "query/exec/match.h"
#include "query/exec_harness.h"
#include "query/family_fixture.h"

namespace tolvek_query::test {
namespace {

using namespace family;
using exec::value_match;

Value sealed(uint64_t cls, std::string_view body) {
  tolvek_core::Sealed s;
  s.class_ = EntityId(cls);
  s.epoch = 1;
  s.vtype = ValueType::Str;
  s.body = tolvek_core::SharedBytes::copy_of(body);
  return Value::Sealed(s);
}

TEST(ValueMatch, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct C {
    Value a, b;
    bool match;
  } cases[] = {
      {Value::Long(3), ref(3), true},
      {Value::Long(-3), Value::Ref(EntityId(~uint64_t{2})), false},
      {Value::Long(5), Value::Instant(5), true},
      {Value::Long(5), Value::Double(5.0), false},
      {ref(5), Value::Instant(5), false},
      {Value::Keyword(7), ref(7), false},
      {Value::Double(nan), Value::Double(nan), true},
      {Value::Double(0.0), Value::Double(-0.0), false},
      {Value::Str("ab"), Value::Str("ab"), true},
      {Value::Str("ab"), Value::Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ab"), 2)),
       false},
      {sealed(1, "x"), sealed(1, "x"), true},
      {sealed(1, "x"), sealed(2, "x"), false},
      {Value::Bool(true), Value::Bool(true), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_match(c.a, c.b), c.match) << c.a.debug() << " vs " << c.b.debug();
    EXPECT_EQ(value_match(c.b, c.a), c.match) << "symmetry: " << c.a.debug() << " vs " << c.b.debug();
  }
}

TEST(CoerceForType, OnlyLongsChange) {
  using exec::coerce_for_type;
  EXPECT_EQ(coerce_for_type(Value::Long(5), ValueType::Double), Value::Double(5.0));
  EXPECT_EQ(coerce_for_type(Value::Long(5), ValueType::Instant), Value::Instant(5));
  EXPECT_EQ(coerce_for_type(Value::Long(5), ValueType::Ref), ref(5));
  EXPECT_EQ(coerce_for_type(Value::Long(-5), ValueType::Ref), Value::Long(-5));
  EXPECT_EQ(coerce_for_type(Value::Long(5), ValueType::Str), Value::Long(5));
  EXPECT_EQ(coerce_for_type(Value::Double(5.0), ValueType::Long), Value::Double(5.0));
}

TEST(EntityConst, Table) {
  const auto db = family_db();
  struct C {
    const char* edn;
    std::optional<uint64_t> entity;
  } cases[] = {
      {"1001", 1001},
      {"-1", std::nullopt},
      {"#eid 1002", 1002},
      {"#tx 1", (uint64_t{1} << 42) | 1},
      {"#inst 5", std::nullopt},
      {":person/name", kName},
      {":no/such", std::nullopt},
      {R"([:person/name "Eve"])", kEve},
      {R"([:person/name "Nobody"])", std::nullopt},
      {"[:person/name nil]", std::nullopt},
      {"[:person/name 1 2]", std::nullopt},
      {R"("Alice")", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = exec::entity_const(db, edn(c.edn));
    ASSERT_TRUE(r.ok()) << c.edn;
    EXPECT_EQ(r->has_value(), c.entity.has_value()) << c.edn;
    if (*r && c.entity) {
      EXPECT_EQ((*r)->raw(), *c.entity) << c.edn;
    }
  }
  auto bad = exec::entity_const(db, edn(R"([:no/attr "x"])"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "unknown ident :no/attr");
}

TEST(AttrConst, Table) {
  const auto db = family_db();
  EXPECT_EQ(*exec::attr_const(db.idents(), Term::Const(edn("7"))), 7u);
  EXPECT_EQ(*exec::attr_const(db.idents(), Term::Const(edn("#eid 9"))), 9u);
  EXPECT_EQ(*exec::attr_const(db.idents(), Term::Const(edn(":person/age"))), kAge);
  struct C {
    Term term;
    const char* error;
  } errors[] = {
      {Term::Var("?a"), "type error: attribute argument must be a constant"},
      {Term::Blank(), "type error: attribute argument must be a constant"},
      {Term::Const(edn(":no/such")), "unknown ident :no/such"},
      {Term::Const(edn("-1")), "type error: bad attribute argument -1"},
      {Term::Const(edn("#tx 1")), "type error: bad attribute argument #tx 1"},
      {Term::Const(edn(R"("name")")), R"(type error: bad attribute argument "name")"},
  };
  for (const auto& c : errors) {
    auto r = exec::attr_const(db.idents(), c.term);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(EntityArg, Table) {
  const auto db = family_db();
  RowSet rows(3);
  rows.add_unbound();
  rows.set(0, 0, Value::Long(42));
  rows.set(0, 1, Value::Str("x"));
  const RowRef row = rows[0];
  EXPECT_EQ(exec::entity_arg(db, row, Term::Var("?a", 0))->value().raw(), 42u);
  EXPECT_FALSE(exec::entity_arg(db, row, Term::Var("?b", 1))->has_value());
  EXPECT_EQ(exec::entity_arg(db, row, Term::Var("?c", 2)).error().display(), "unbound variable ?c");
  EXPECT_EQ(exec::entity_arg(db, row, Term::Blank()).error().display(),
            "query parse error: entity argument cannot be _");
  EXPECT_EQ(exec::entity_arg(db, row, Term::Const(edn(":person/age")))->value().raw(), kAge);
}

TEST(DbContextArgs, ExplicitDefaultAndMissingSources) {
  const auto a = family_db();
  const auto b = family_db();
  const std::vector<Term> args = {Term::Const(Edn::Symbol("$b")), Term::Var("?e")};
  {
    ExecCtx ctx({{"$", &a}, {"$b", &b}}, {});
    auto r = exec::db_context_args(ctx, args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->first, &b);
    EXPECT_EQ(r->second.size(), 1u);
    auto d = exec::db_context_args(ctx, std::span(args).subspan(1));
    EXPECT_EQ(d->first, &a);
  }
  {
    ExecCtx ctx({{"$z", &a}, {"$b", &b}}, {});  // no "$": first by name
    EXPECT_EQ(exec::db_context_args(ctx, std::span(args).subspan(1))->first, &b);
    const std::vector<Term> other = {Term::Const(Edn::Symbol("$q"))};
    EXPECT_EQ(exec::db_context_args(ctx, other).error().display(), "unknown database source $q");
  }
  {
    ExecCtx ctx({}, {});
    EXPECT_EQ(exec::db_context_args(ctx, std::span(args).subspan(1)).error().display(),
              "unknown database source $");
  }
}

TEST(ResolveConst, ConstantsByPosition) {
  const auto db = family_db();
  struct C {
    const char* edn;
    Position pos;
    Spec expected;
  } cases[] = {
      {"1001", Position::E, Spec::Value(ref(1001))},
      {":no/such", Position::E, Spec::Never()},
      {":person/age", Position::A, Spec::Value(ref(kAge))},
      {"#eid 5", Position::A, Spec::Value(ref(5))},
      {"-5", Position::A, Spec::Never()},
      {R"("x")", Position::A, Spec::Never()},
      {"5", Position::V, Spec::Value(Value::Long(5))},
      {R"([:person/name "Bob"])", Position::V, Spec::Value(ref(kBob))},
      {":person/name", Position::V,
       Spec::Value(Value::Keyword(*db.interner().get(tolvek_core::Keyword::parse("person/name"))))},
      {"#tolvek/sealed 1", Position::V, Spec::Never()},
      {"true", Position::Added, Spec::Value(Value::Bool(true))},
      {"1", Position::Added, Spec::Never()},
      {"#tx 1", Position::Tx, Spec::Value(Value::Ref(EntityId::tx_entity(1)))},
  };
  for (const auto& c : cases) {
    auto r = exec::resolve_const(db, edn(c.edn), c.pos);
    ASSERT_TRUE(r.ok()) << c.edn;
    EXPECT_EQ(*r, c.expected) << c.edn << " got " << r->value.debug();
  }
  EXPECT_EQ(exec::resolve_const(db, edn(":no/such"), Position::A).error().display(),
            "unknown ident :no/such");
}

TEST(BindResult, Table) {
  const ast::Variable a{"?a", 0}, b{"?b", 1};
  const std::vector<std::string> names = {"?a", "?b"};
  RowSet in(2);
  in.add_unbound();
  in.set(0, 0, Value::Long(1));
  auto tv = [](std::initializer_list<Value> vs) { return std::vector<Value>(vs); };
  struct C {
    const char* name;
    Binding binding;
    CallResult result;
    size_t rows;
    const char* expected;  // the rows bound, in order
  } cases[] = {
      {"ScalarNew", Binding::Scalar(b), CallResult::Scalar(Value::Long(2)), 1, "{?a Long(1), ?b Long(2)}"},
      {"ScalarMatches", Binding::Scalar(a), CallResult::Scalar(ref(1)), 1, "{?a Long(1)}"},
      {"ScalarMismatch", Binding::Scalar(a), CallResult::Scalar(Value::Long(2)), 0, ""},
      {"TestBinds", Binding::Scalar(b), CallResult::Test(false), 1, "{?a Long(1), ?b Bool(false)}"},
      {"TestMatchesBound", Binding::Scalar(a), CallResult::Test(true), 0, ""},
      {"TupleFits", Binding::Tuple({BindTarget::Blank(), BindTarget::Var(b)}),
       CallResult::Coll(tv({Value::Long(9), Value::Long(2)})), 1, "{?a Long(1), ?b Long(2)}"},
      {"TupleMatchesBound", Binding::Tuple({BindTarget::Var(a), BindTarget::Var(b)}),
       CallResult::Coll(tv({ref(1), Value::Long(2)})), 1, "{?a Long(1), ?b Long(2)}"},
      {"TupleMismatchesBound", Binding::Tuple({BindTarget::Var(b), BindTarget::Var(a)}),
       CallResult::Coll(tv({Value::Long(2), Value::Long(3)})), 0, ""},
      {"TupleWrongLength", Binding::Tuple({BindTarget::Var(b)}),
       CallResult::Coll(tv({Value::Long(1), Value::Long(2), Value::Long(3)})), 0, ""},
      {"TupleTwiceMustAgree", Binding::Tuple({BindTarget::Var(b), BindTarget::Var(b)}),
       CallResult::Coll(tv({Value::Long(1), Value::Long(2)})), 0, ""},
      {"TupleTwiceAgrees", Binding::Tuple({BindTarget::Var(b), BindTarget::Var(b)}),
       CallResult::Coll(tv({Value::Long(4), Value::Long(4)})), 1, "{?a Long(1), ?b Long(4)}"},
      {"CollEach", Binding::Coll(BindTarget::Var(b)),
       CallResult::Coll(tv({Value::Long(1), Value::Long(1), Value::Long(2)})), 3,
       "{?a Long(1), ?b Long(1)} {?a Long(1), ?b Long(1)} {?a Long(1), ?b Long(2)}"},
      {"CollOfBound", Binding::Coll(BindTarget::Var(a)),
       CallResult::Coll(tv({Value::Long(2), Value::Long(1), Value::Long(3)})), 1, "{?a Long(1)}"},
      {"CollBlankNonEmpty", Binding::Coll(BindTarget::Blank()),
       CallResult::Coll(tv({Value::Long(1), Value::Long(2)})), 1, "{?a Long(1)}"},
      {"CollBlankEmpty", Binding::Coll(BindTarget::Blank()), CallResult::Coll({}), 0, ""},
      {"Rel", Binding::Rel({BindTarget::Var(a), BindTarget::Var(b)}),
       CallResult::Rel({tv({Value::Long(1), Value::Long(5)}), tv({Value::Long(2), Value::Long(6)}),
                        tv({Value::Long(1)})}),
       1, "{?a Long(1), ?b Long(5)}"},
  };
  for (const auto& c : cases) {
    RowSet out(2);
    ASSERT_TRUE(exec::bind_result(in[0], c.binding, c.result, out).ok()) << c.name;
    EXPECT_EQ(out.size(), c.rows) << c.name;
    EXPECT_EQ(show_rows(out, names), c.expected) << c.name;
  }
  EXPECT_EQ(show_rows(in, names), "{?a Long(1)}");  // the input row stays as it was
  struct E {
    Binding binding;
    CallResult result;
    const char* error;
  } errors[] = {
      {Binding::Coll(BindTarget::Var(b)), CallResult::Test(true),
       "type error: binding form does not fit result Test(true)"},
      {Binding::Scalar(b), CallResult::Coll(tv({Value::Long(1)})),
       "type error: binding form does not fit result Coll([Long(1)])"},
      {Binding::Rel({BindTarget::Var(b)}), CallResult::Coll({}),
       "type error: binding form does not fit result Coll([])"},
      {Binding::Tuple({BindTarget::Var(b)}), CallResult::Scalar(Value::Long(1)),
       "type error: binding form does not fit result Scalar(Long(1))"},
  };
  for (const auto& e : errors) {
    RowSet out(2);
    auto r = exec::bind_result(in[0], e.binding, e.result, out);
    ASSERT_FALSE(r.ok()) << e.error;
    EXPECT_EQ(r.error().display(), e.error);
  }
}

TEST(RowOrder, EntryByEntryInNameOrder) {
  // Each list is ascending in the order of sorted (name, value) lists.
  const std::vector<std::vector<std::pair<uint32_t, int64_t>>> ascending = {
      {},
      {{0, 1}},
      {{0, 1}, {1, 1}},
      {{0, 1}, {1, 2}},
      {{0, 1}, {2, 0}},  // ?c after ?b: {?a 1, ?b ..} < {?a 1, ?c ..}
      {{0, 1}, {3, 0}},
      {{0, 2}},
      {{1, 0}},
  };
  RowSet rows(4);
  for (const auto& entries : ascending) {
    rows.add_unbound();
    for (auto [s, v] : entries) rows.set(rows.size() - 1, s, Value::Long(v));
  }
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = 0; j < rows.size(); ++j)
      EXPECT_EQ(compare_rows(rows[i], rows[j]), i <=> j) << i << " vs " << j;
  RowSet wide(8);
  wide.add_unbound();
  wide.set(0, 0, Value::Long(1));
  // Unbound trailing slots do not count, whichever side is the wider.
  EXPECT_EQ(compare_rows(wide[0], rows[1]), std::strong_ordering::equal);
  EXPECT_EQ(compare_rows(rows[1], wide[0]), std::strong_ordering::equal);
  EXPECT_EQ(compare_rows(wide[0], rows[2]), std::strong_ordering::less);
  EXPECT_EQ(compare_rows(rows[6], wide[0]), std::strong_ordering::greater);
}

// Rows that bind different slots sort by the general compare; duplicates go.
TEST(RowOrder, SortDedupMixedBindings) {
  RowSet rows(2);
  for (int i = 0; i < 4; ++i) rows.add_unbound();
  rows.set(0, 0, Value::Long(3));
  rows.set(1, 0, Value::Long(1));
  rows.set(2, 0, Value::Long(3));
  rows.set(3, 0, Value::Long(1));
  rows.set(3, 1, Value::Long(0));
  const RowSet expected = plain_order(rows);
  exec::sort_dedup(rows);
  const std::vector<std::string> names = {"?a", "?b"};
  EXPECT_EQ(show_rows(rows, names), "{?a Long(1)} {?a Long(1), ?b Long(0)} {?a Long(3)}");
  expect_same_rows(rows, expected, "mixed");
}

// Rows that all bind the same slots sort through faster paths (packed keys
// for fixed-width values of one variant per slot, a slot-list compare
// otherwise); each must give exactly the Row order with duplicates removed.
TEST(RowOrder, SortDedupUniformRowsMatchRowOrder) {
  const std::vector<std::vector<Value>> cases[] = {
      // One variant per slot, negatives and duplicates: packed keys.
      {{Value::Long(-5), Value::Ref(EntityId(9))},
       {Value::Long(7), Value::Ref(EntityId(1))},
       {Value::Long(-5), Value::Ref(EntityId(2))},
       {Value::Long(7), Value::Ref(EntityId(1))},
       {Value::Long(0), Value::Ref(EntityId(3))}},
      // Mixed variants in a slot, and strings: the slot-list compare.
      {{Value::Long(2), Value::Str("b")},
       {Value::Ref(EntityId(1)), Value::Str("a")},
       {Value::Long(2), Value::Str("a")},
       {Value::Long(2), Value::Str("b")},
       {Value::Bool(true), Value::Str("c")}},
  };
  for (const auto& values : cases) {
    RowSet rows(3);
    for (const auto& vs : values) {
      rows.add_unbound();
      rows.set(rows.size() - 1, 0, vs[0]);
      rows.set(rows.size() - 1, 2, vs[1]);
    }
    const RowSet expected = plain_order(rows);
    exec::sort_dedup(rows);
    expect_same_rows(rows, expected, values[0][1].debug());
    EXPECT_EQ(rows.size(), 4u);
  }
}

// Draws the value of one slot of a generated row.
using SlotValue = std::function<Value(std::mt19937_64&, size_t slot)>;

// Generates `count` rows of `width` slots from a generator seeded with
// `seed`, each row binding the slots of `bound` in that order to `value`'s
// draws, then sorts and deduplicates them and expects exactly the plain Row
// order of the same rows. Answers the sorted rows for further checks.
RowSet expect_sort_dedup_matches_row_order(const std::string& what, uint64_t seed, size_t count,
                                           uint32_t width, const std::vector<uint32_t>& bound,
                                           const SlotValue& value) {
  std::mt19937_64 gen(seed);
  RowSet rows(width);
  for (size_t i = 0; i < count; ++i) {
    rows.add_unbound();
    for (uint32_t s : bound) rows.set(i, s, value(gen, s));
  }
  const RowSet expected = plain_order(rows);
  exec::sort_dedup(rows);
  expect_same_rows(rows, expected, what);
  return rows;
}

// The slots 0..n-1.
std::vector<uint32_t> first_slots(size_t n) {
  std::vector<uint32_t> slots(n);
  for (size_t s = 0; s < n; ++s) slots[s] = static_cast<uint32_t>(s);
  return slots;
}

// Packed keys take the spans of the slots' values: spans that fit one word
// together sort by radix (a slot with one value takes no bits, a slot
// spanning every long takes all 64), wider ones by the multi-word compare.
// Generated rows with many duplicates against the plain Row order.
TEST(RowOrder, SortDedupPackedSpansMatchRowOrder) {
  struct Case {
    const char* name;
    size_t slots;
    SlotValue value;
  };
  const Case cases[] = {
      {"narrow longs and refs", 2,
       [](std::mt19937_64& g, size_t s) {
         return s == 0 ? Value::Long(static_cast<int64_t>(g() % 100) - 50) : Value::Ref(EntityId(g() % 3000));
       }},
      {"one constant slot", 3,
       [](std::mt19937_64& g, size_t s) {
         return s == 1 ? Value::Keyword(7) : Value::Long(static_cast<int64_t>(g() % 40));
       }},
      {"one slot spanning every long", 1,
       [](std::mt19937_64& g, size_t) {
         const uint64_t pick = g() % 4;
         return Value::Long(pick == 0   ? INT64_MIN
                            : pick == 1 ? INT64_MAX
                                        : static_cast<int64_t>(g() % 5) - 2);
       }},
      {"wider than one word", 2,
       [](std::mt19937_64& g, size_t s) {
         return s == 0 ? Value::Instant(static_cast<int64_t>(g() % 3) * (int64_t{1} << 60))
                       : Value::Ref(EntityId((g() % 4) << 62 | (g() % 5)));
       }},
      {"four slots with booleans", 4,
       [](std::mt19937_64& g, size_t s) {
         return s == 3 ? Value::Bool(g() % 2 == 0) : Value::Long(static_cast<int64_t>(g() % 3));
       }},
  };
  for (const Case& c : cases)
    expect_sort_dedup_matches_row_order(c.name, 42, 2000, static_cast<uint32_t>(c.slots),
                                        first_slots(c.slots), c.value);
}

// Rows that packed keys cannot sort (strings, doubles) but whose first slot
// holds values of one kind with an order key sort by that key, then by the
// whole row on a tie: strings sharing their first eight bytes, strings
// shorter than eight bytes or holding zero and high bytes (which a key pads
// alike), and equal keys over differing later slots must all come out in
// the plain Row order, duplicates removed.
TEST(RowOrder, SortDedupByLeadingKeyMatchesRowOrder) {
  struct Case {
    const char* name;
    size_t slots;
    SlotValue value;
  };
  const std::vector<std::string> texts = {
      "",         "a",          std::string("a\0", 2), std::string("a\0\0", 3), "\xff", "\xff\x01",
      "shared_p", "shared_pre", "shared_pra",          "shared_prefix",         "b",    "shared_p\xff"};
  const Case cases[] = {
      {"strings then longs", 2,
       [&](std::mt19937_64& g, size_t s) {
         return s == 0 ? Value::Str(texts[g() % texts.size()]) : Value::Long(static_cast<int64_t>(g() % 3));
       }},
      {"longs then doubles", 2,
       [](std::mt19937_64& g, size_t s) {
         return s == 0 ? Value::Long(static_cast<int64_t>(g() % 7) - 3)
                       : Value::Double(static_cast<double>(g() % 5) - 2.5);
       }},
      {"refs then strings", 2,
       [&](std::mt19937_64& g, size_t s) {
         return s == 0 ? Value::Ref(EntityId(g() % 5)) : Value::Str(texts[g() % texts.size()]);
       }},
  };
  for (const Case& c : cases)
    expect_sort_dedup_matches_row_order(c.name, 7, 500, static_cast<uint32_t>(c.slots), first_slots(c.slots),
                                        c.value);
}

// A row set larger than the caches is rebuilt from its sorted keys rather
// than moved into order: the rebuilt rows must be the same values, with the
// same unbound slots, in the plain Row order. Sizes here cross that bound.
TEST(RowOrder, SortDedupLargeSetsRebuiltFromKeysMatchRowOrder) {
  struct Case {
    const char* name;
    size_t rows;
    SlotValue value;
  };
  // Slots 0 and 2 bound, slot 1 never: rows of width 3 (96 bytes).
  const Case cases[] = {
      {"longs and refs packed", 60000,
       [](std::mt19937_64& g, size_t s) {
         return s == 0 ? Value::Long(static_cast<int64_t>(g() % 1000) - 500)
                       : Value::Ref(EntityId(g() % 30000));
       }},
      {"instants and keywords wider than a word", 60000,
       [](std::mt19937_64& g, size_t s) {
         return s == 0 ? Value::Instant(static_cast<int64_t>(g() % 3) * (int64_t{1} << 60) - 7)
                       : Value::Keyword((g() % 4) << 62 | (g() % 50));
       }},
      {"booleans and negative longs", 60000,
       [](std::mt19937_64& g, size_t s) {
         return s == 0 ? Value::Bool(g() % 2 == 0) : Value::Long(-static_cast<int64_t>(g() % 20000));
       }},
  };
  for (const Case& c : cases) {
    const RowSet rows = expect_sort_dedup_matches_row_order(c.name, 7, c.rows, 3, {0, 2}, c.value);
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_FALSE(rows[i].binds(1)) << c.name << " row " << i;
  }
}

}  // namespace
}  // namespace tolvek_query::test
