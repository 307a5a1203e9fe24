// Randomized robustness of the parser: random EDN trees from a query-shaped
// vocabulary, and random mutations of valid queries. Whatever the input,
// parsing either succeeds with a consistent tree or fails with a parse or
// unbound-variable error; it never crashes (the suite also runs under
// AddressSanitizer and UndefinedBehaviorSanitizer). Seeds are fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "query/ast_test_text.h"
#include "query/parse/parse.h"
#include "query/parse/validate.h"

namespace tolvek_query {
namespace {

using test::edn;

// Every draw goes through one engine, so the seed and the exact order of calls fix the whole run:
// adding, removing or reordering a draw changes all trees that follow it. Trees come from tree()
// and mutate(); the other members serve these two.
class RandomEdn {
 public:
  explicit RandomEdn(uint64_t seed) : rng_(seed) {}

  // n must be at least 1: for 0, n - 1 wraps to the largest size_t and the result is no longer an
  // index, which is why callers check for empty vectors first.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // below(100) yields 0 to 99, so chance(30) holds for the 30 values 0 to 29.
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

  // Three of seven draws give a symbol, since symbols carry the query syntax; the odd ones, such
  // as the empty name, sit among the valid ones.
  Edn atom() {
    static const char* const kSymbols[] = {"?x",  "?y",       "?z",   "?",     "_",   "...", ".",  "$",
                                           "$h",  "%",        "pull", "count", "min", "and", "or", "or-join",
                                           "not", "not-join", "f",    "r",     ">",   "x",   ""};
    static const char* const kKeywords[] = {"find", "with", "in", "where", "a", "db/x", "timeout"};
    switch (below(7)) {
      case 0:
      case 1:
      case 2:
        return Edn::Symbol(kSymbols[below(std::size(kSymbols))]);
      case 3:
        return Edn::keyword(kKeywords[below(std::size(kKeywords))]);
      case 4:
        if (chance(5)) return Edn::Long(chance(50) ? INT64_MIN : INT64_MAX);
        // The cast comes before the subtraction because size_t would wrap below zero; draws 0 to 6
        // become -3 to 3.
        return Edn::Long(static_cast<int64_t>(below(7)) - 3);
      case 5:
        return chance(50) ? Edn::Str("s") : Edn::Nil();
      default:
        return chance(50) ? Edn::Double(-0.0) : Edn::Tagged("inst", Edn::Long(1));
    }
  }

  // Gives 0 to 5 elements, each with one level less than the container, so the recursion ends.
  std::vector<Edn> items(int depth) {
    std::vector<Edn> out(below(6));
    for (Edn& e : out) e = tree(depth - 1);
    return out;
  }

  // Leaves can appear at any level, and depth 0 forces one. tree(5) therefore nests at most five
  // containers or tags around an atom.
  Edn tree(int depth) {
    if (depth <= 0 || chance(35)) return atom();
    switch (below(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return Edn::Vector(items(depth));
      case 4:
      case 5:
      case 6:
        return Edn::List(items(depth));
      case 7:
        return map(items(depth));
      case 8:
        return set(items(depth));
      default:
        return Edn::Tagged("t", tree(depth - 1));
    }
  }

  // Pairs up neighbours and drops an odd last element: five items give two pairs. Entries are
  // ordered by key alone; equal keys are kept, in the order they were drawn.
  static Edn map(std::vector<Edn> flat) {
    std::vector<EdnPair> pairs;
    // Written as i + 1 < size() because size() - 1 would wrap for an empty vector.
    for (size_t i = 0; i + 1 < flat.size(); i += 2) pairs.emplace_back(flat[i], flat[i + 1]);
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const EdnPair& a, const EdnPair& b) { return a.first < b.first; });
    return Edn::Map(std::move(pairs));
  }

  static Edn set(std::vector<Edn> items) {
    // unique() removes only adjacent equals, so the sort has to come first: 2 1 2 becomes 1 2 2,
    // then 1 2.
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return Edn::Set(std::move(items));
  }

  // One random edit somewhere in `e`.
  Edn mutate(const Edn& e) {
    bool container = e.is(Edn::Kind::List) || e.is(Edn::Kind::Vector);
    // Only lists and vectors are entered. Maps, sets and tagged values are edited as a whole, and
    // at each non-empty list or vector there is a 30 percent chance to stop and edit right there.
    if (!container || e.items().empty() || chance(30)) return mutate_here(e);
    // Works on a copy, so the caller's tree stays as it was and only the path down to the edit is
    // rebuilt.
    std::vector<Edn> items(e.items().begin(), e.items().end());
    size_t i = below(items.size());
    items[i] = mutate(items[i]);
    return rebuild(e.kind(), std::move(items));
  }

 private:
  // Any kind but List comes out as a vector, so callers pass List or Vector only.
  static Edn rebuild(Edn::Kind kind, std::vector<Edn> items) {
    return kind == Edn::Kind::List ? Edn::List(std::move(items)) : Edn::Vector(std::move(items));
  }

  // For an atom, map, set or tagged value `items` stays empty, and the cases that edit it fall
  // through to the last line, which returns a fresh atom instead.
  Edn mutate_here(const Edn& e) {
    bool container = e.is(Edn::Kind::List) || e.is(Edn::Kind::Vector);
    std::vector<Edn> items;
    if (container) items.assign(e.items().begin(), e.items().end());
    switch (below(8)) {
      case 0:
        return tree(3);
      case 1:
        return Edn::List({e});
      case 2:
        return Edn::Vector({e, atom()});
      case 3:  // drop an element
        if (!items.empty()) items.erase(items.begin() + static_cast<long>(below(items.size())));
        break;
      case 4:  // insert an element
        // The position may equal size(), which appends and also makes the insertion valid for an
        // empty vector.
        items.insert(items.begin() + static_cast<long>(below(items.size() + 1)),
                     chance(50) ? atom() : tree(2));
        break;
      case 5:  // duplicate an element
        // The argument refers into the vector itself; push_back allows that even when it has to
        // reallocate.
        if (!items.empty()) items.push_back(items[below(items.size())]);
        break;
      case 6:  // swap two elements
        // Both draws may hit the same index, which leaves the order unchanged.
        if (items.size() > 1) std::swap(items[below(items.size())], items[below(items.size())]);
        break;
      default:  // list <-> vector, or unwrap
        if (!container) return atom();
        if (!items.empty() && chance(30)) return items[below(items.size())];
        return rebuild(e.is(Edn::Kind::List) ? Edn::Kind::Vector : Edn::Kind::List, std::move(items));
    }
    return container ? rebuild(e.kind(), std::move(items)) : atom();
  }

  std::mt19937_64 rng_;
};

// The ASSERT macros return from this helper only, not from the test, so callers look at
// HasFatalFailure() after it.
void check_query_result(const Edn& input, const QResult<Query>& q) {
  if (!q.ok()) {
    const QueryError& err = q.error();
    ASSERT_TRUE(err.kind() == QueryError::Kind::Parse || err.kind() == QueryError::Kind::Unbound)
        << input.display() << " -> " << err.display();
    ASSERT_FALSE(err.message().empty()) << input.display();
    return;
  }
  // Validates the returned tree once more from outside, so a query reported as ok must also pass
  // ast::validate.
  ASSERT_TRUE(ast::validate(*q).ok()) << input.display();
  // Strictly ascending names mean one slot per variable; a slot is an index into this table.
  ASSERT_TRUE(std::is_sorted(q->vars.begin(), q->vars.end())) << input.display();
  ASSERT_TRUE(std::adjacent_find(q->vars.begin(), q->vars.end()) == q->vars.end()) << input.display();
  for (const FindElem& e : q->find.elems()) {
    // The range check must precede the lookup on the next line, which would otherwise read past
    // the end.
    ASSERT_LT(e.var.slot, q->vars.size());
    ASSERT_EQ(q->vars[e.var.slot], e.var.name) << input.display();
  }
  // Only a tuple find may have no elements, as in {:find [[]]}.
  ASSERT_FALSE(q->find.elems().empty() && q->find.kind() != FindSpec::Kind::Tuple) << input.display();
}

// Starting points for mutation, chosen to touch each find shape, both query forms, rules, nested
// not and or, and explicit sources. Each entry has to parse, or the test using them stops at once.
const char* const kValidQueries[] = {
    "[:find ?e :where [?e :a 1] :where [?e :b 2]]",
    "[:find ?x . :in $ ?x]",
    "[:find [?x ...] :where [?x :a] (not [?x :b ?y])]",
    "[:find [?a ?b] :where [?a :p ?b] [(> ?b 1)]]",
    "{:find [(count ?x) (min 3 ?y) (pull ?x [*])] :with [?z] :where [[?x :a ?y] [?x :b ?z]]}",
    "[:find ?x :in $ % [?a ...] [[?b ?c]] [?d ?e] :where (rule ?x ?a) [(f ?b) [[?x _]]]]",
    "[:find ?x :where (or [?x :a] (and [?x :b] [?x :c])) (or-join [?x] [?x :d ?q] [?x :e])]",
    "[:find ?x :where ($h not-join [?x] [?x :a ?y]) [$h ?x :b ?v ?tx true] [(g ?v) [?w ...]]]",
    "[:find ?x :where (not (or (not [?x :a]) [?x :b])) [?x]]",
};

TEST(ParseFuzzTest, RandomTreesNeverCrash) {
  RandomEdn gen(0x5eed1);
  for (int i = 0; i < 12000; ++i) {
    Edn body = gen.tree(5);
    // Half of the inputs wrap the tree as the single clause of a vector query, so that it gets
    // beyond the check of the outer form.
    Edn input =
        gen.chance(50) ? body : Edn::Vector({Edn::keyword("find"), gen.atom(), Edn::keyword("where"), body});
    check_query_result(input, ast::parse_query(input));
    // The same tree also goes in as a rule set and as a clause. These two may fail with a Parse
    // error only; Unbound is accepted for whole queries alone.
    auto rules = ast::parse_rules(body);
    if (!rules.ok()) {
      ASSERT_EQ(rules.error().kind(), QueryError::Kind::Parse) << body.display();
    }
    auto clause = ast::parse_clause(body);
    if (!clause.ok()) {
      ASSERT_EQ(clause.error().kind(), QueryError::Kind::Parse) << body.display();
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(ParseFuzzTest, MutatedQueriesNeverCrash) {
  RandomEdn gen(0x5eed2);
  std::vector<Edn> seeds;
  for (const char* text : kValidQueries) {
    seeds.push_back(edn(text));
    ASSERT_TRUE(ast::parse_query(seeds.back()).ok()) << text;
  }
  int parsed = 0;
  for (int i = 0; i < 15000; ++i) {
    Edn input = seeds[gen.below(seeds.size())];
    // Applies one to three edits, each on the result of the one before; the seed itself is copied
    // and stays intact.
    for (size_t edits = 1 + gen.below(3); edits > 0; --edits) input = gen.mutate(input);
    auto q = ast::parse_query(input);
    parsed += q.ok();
    check_query_result(input, q);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The mutations keep a fair share of queries valid, so both paths run.
  EXPECT_GT(parsed, 1000);
}

TEST(ParseFuzzTest, MutatedRuleSetsNeverCrash) {
  RandomEdn gen(0x5eed3);
  const Edn seed = edn("[[(r [?a] ?b) [?a :p ?b] (not [?b :q])] [(r ?a ?b) (or [?a] [?b])] [(s ?x)]]");
  for (int i = 0; i < 6000; ++i) {
    // Two edits in a row, the second on the outcome of the first.
    Edn input = gen.mutate(gen.mutate(seed));
    auto rules = ast::parse_rules(input);
    if (!rules.ok()) {
      ASSERT_EQ(rules.error().kind(), QueryError::Kind::Parse) << input.display();
      continue;
    }
    for (const RuleDef& r : *rules) {
      ASSERT_TRUE(std::is_sorted(r.vars.begin(), r.vars.end()));
      // at() throws for a slot outside the table, which the framework reports as a failure rather
      // than reading out of bounds.
      for (const auto& v : r.params) ASSERT_EQ(r.vars.at(v.slot), v.name);
    }
  }
}

}  // namespace
}  // namespace tolvek_query
