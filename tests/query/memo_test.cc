// The memo's call keys: which calls share a table. Keys compare as Value
// equality does, so values of different kinds never share one, even where
// unification would equate them (a long and a ref naming the same entity).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "query/exec/ctx.h"

namespace tolvek_query {
namespace {

using tolvek_core::EntityId;
using tolvek_core::Value;
using Pattern = std::vector<std::optional<Value>>;

const RuleGroup kReach{"reach", {}};
const RuleGroup kEdge{"edge", {}};

// Turns a pattern into the pointer form intern takes: nullptr marks a free argument, and any other
// entry points into p. The hash is computed from the same rule and pointers as the call, so both
// describe one key.
Memo::Entry& intern(Memo& memo, const RuleGroup& rule, const Pattern& p) {
  std::vector<const Value*> ptrs;
  for (const auto& v : p) ptrs.push_back(v ? &*v : nullptr);
  return memo.intern(rule, ptrs, Memo::hash(rule, ptrs));
}

TEST(Memo, KeysShareAnEntryExactlyWhenEqual) {
  const std::string text = "ab";
  struct Case {
    const char* what;
    const RuleGroup* rule_a;
    Pattern a;
    const RuleGroup* rule_b;
    Pattern b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"equal longs", &kReach, {Value::Long(1), std::nullopt}, &kReach, {Value::Long(1), std::nullopt}, true},
      {"long and ref of one id", &kReach, {Value::Long(1)}, &kReach, {Value::Ref(EntityId(1))}, false},
      {"strings in separate buffers", &kReach, {Value::Str(text)}, &kReach, {Value::Str("ab")}, true},
      {"string and keyword", &kReach, {Value::Str("ab")}, &kReach, {Value::Keyword(1)}, false},
      {"free and bound", &kReach, {std::nullopt}, &kReach, {Value::Long(0)}, false},
      {"free and false", &kReach, {std::nullopt}, &kReach, {Value::Bool(false)}, false},
      {"bound in another place",
       &kReach,
       {Value::Long(1), std::nullopt},
       &kReach,
       {std::nullopt, Value::Long(1)},
       false},
      {"different length", &kReach, {Value::Long(1)}, &kReach, {Value::Long(1), std::nullopt}, false},
      {"different rule", &kReach, {Value::Long(1)}, &kEdge, {Value::Long(1)}, false},
      {"no arguments", &kReach, {}, &kReach, {}, true},
  };
  for (const Case& c : cases) {
    Memo memo;
    Memo::Entry& a = intern(memo, *c.rule_a, c.a);
    Memo::Entry& b = intern(memo, *c.rule_b, c.b);
    // Each case starts with a new memo, so equal addresses mean that the second call found the
    // first one's entry. The key read back must be the second call's own: in the free and false
    // case it holds Bool(false), not nullopt.
    EXPECT_EQ(&a == &b, c.same) << c.what;
    EXPECT_EQ(memo.key(b), (CallKey{c.rule_b->first, c.b})) << c.what;
  }
}

TEST(Memo, EntriesStayPutAndFindableAsTheTableGrows) {
  Memo memo;
  std::vector<Memo::Entry*> first;
  // Makes 2,000 distinct keys: i and i + 1000 share their first argument, but the second is free
  // below 1000 and a ref to 7 from there on.
  for (int64_t i = 0; i < 2000; ++i) {
    Memo::Entry& e =
        intern(memo, kReach,
               {Value::Long(i % 1000), i < 1000 ? std::nullopt : std::optional(Value::Ref(EntityId(7)))});
    e.tabled = i % 3 == 0;
    first.push_back(&e);
  }
  for (int64_t i = 0; i < 2000; ++i) {
    const Pattern p = {Value::Long(i % 1000),
                       i < 1000 ? std::nullopt : std::optional(Value::Ref(EntityId(7)))};
    EXPECT_EQ(&intern(memo, kReach, p), first[static_cast<size_t>(i)]) << i;
    // Lookups by value list only the keys a pass produced rows for.
    EXPECT_EQ(memo.contains(CallKey{"reach", p}), i % 3 == 0) << i;
  }
  // The edge key repeats the arguments of i = 0, which is tabled under reach, so only the rule
  // name differs. The key passed to at is that of i = 1: interned, but 1 % 3 is not 0, so it is
  // not tabled and at throws.
  EXPECT_FALSE(memo.contains(CallKey{"edge", {Value::Long(0), std::nullopt}}));
  EXPECT_THROW(memo.at(CallKey{"reach", {Value::Long(1), std::nullopt}}), std::out_of_range);
}

}  // namespace
}  // namespace tolvek_query
