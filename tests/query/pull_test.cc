// Pulls over the family fixture: forward, reverse and wildcard specs,
// limits, defaults and keys, recursion through `...`, depths, nested
// patterns and components, and the path set that cuts cycles.
#include "query/pull/pull.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ast_test_text.h"
#include "family_fixture.h"

namespace tolvek_query::test {
namespace {

using namespace family;  // NOLINT: entity and attribute names read as the fixture's
using tolvek_core::EntityId;

// Read-only and shared by the table tests. Tests that need more datoms add them to a fresh
// family_parts() and build a separate database.
const tolvek_db::Db& family_value() {
  static const tolvek_db::Db db = family_db();
  return db;
}

// The printed result, or "error: " and the error's text.
std::string pulled(const tolvek_db::Db& db, const char* pattern, uint64_t e,
                   const tolvek_db::Hydrator* hydrator = nullptr) {
  // The hydrator is null unless a caller passes one, so a protected value such as :person/secret
  // prints as a redacted tag and not as its content.
  auto r = pull::pull_with(db, edn(pattern), EntityId(e), hydrator);
  return r.ok() ? r->display() : "error: " + r.error().display();
}

// `want` is EDN text (normalised through the test reader) or an error.
std::string expected(const char* want) {
  // Both sides end up written by the same printer, so spacing and the order of map keys in the
  // table text do not matter. Error texts have to be picked out first, because they are not EDN to
  // be read back; rfind with position 0 matches the prefix at the very start only.
  const std::string w = want;
  return w.rfind("error: ", 0) == 0 ? w : edn(want).display();
}

// The entity is the root the pull starts from, and the name serves only to identify the case in a
// failure message.
struct PullCase {
  const char* name;
  const char* pattern;
  uint64_t entity;
  const char* want;
};

// A mismatch does not end the loop, so one run reports each failing case by its name.
void run_cases(const tolvek_db::Db& db, const std::vector<PullCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(pulled(db, c.pattern, c.entity), expected(c.want)) << c.name;
}

// A pull that collects no entry gives nil, not an empty map. :db/id and * add the id without
// looking for datoms, which is why entity 1999, with none, still gives {:db/id 1999}.
TEST(Pull, EntriesAndEmptyResults) {
  // Two rules meet in the :as :db/id case on Eve. The wildcard leaves out :person/name because a
  // forward spec names it, and the spec's own entry then loses to the :db/id already collected, so
  // her name appears nowhere in the result.
  run_cases(family_value(),
            {
                {"named attributes", "[:person/name :person/age]", kAlice,
                 "{:person/name \"Alice\" :person/age 70}"},
                {"list form", "(:person/name)", kAlice, "{:person/name \"Alice\"}"},
                {"no such value gives nil", "[:person/nickname]", kBob, "nil"},
                {"no datoms gives nil", "[:person/name]", kNobody, "nil"},
                {"empty pattern gives nil", "[]", kAlice, "nil"},
                {":db/id alone", "[:db/id :person/name]", kNobody, "{:db/id 1999}"},
                {"wildcard of nothing", "[*]", kNobody, "{:db/id 1999}"},
                {"many values in index order", "[:person/nickname]", kAlice,
                 "{:person/nickname [\"Al\" \"Ally\"]}"},
                {"keyword, instant", "[:person/mood :person/born]", kAlice,
                 "{:person/mood :mood/calm :person/born #inst -1000000000000}"},
                {"sealed without hydrator", "[:person/secret]", kAlice,
                 "{:person/secret #tolvek/redacted {:class :class/pii :type :db.type/string}}"},
                {"plain ref", "[:person/parent]", kDave, "{:person/parent [{:db/id 1001}]}"},
                {"wildcard", "[*]", kAlice,
                 "{:db/id 1000 :person/name \"Alice\" :person/age 70 :person/nickname [\"Al\" \"Ally\"]"
                 " :person/mood :mood/calm :person/address {:db/id 1100 :address/city \"Oslo\"}"
                 " :person/secret #tolvek/redacted {:class :class/pii :type :db.type/string}"
                 " :person/born #inst -1000000000000}"},
                {"wildcard skips attributes named by forward specs", "[* [:person/name :as \"n\"]]", kDave,
                 "{:db/id 1003 :person/age 20 :person/parent [{:db/id 1001}] :person/friend [{:db/id 1003}]"
                 " \"n\" \"Dave\"}"},
                {"first collected wins on equal keys", "[* [:person/name :as :db/id]]", kEve,
                 "{:db/id 1004 :person/age 18 :person/parent [{:db/id 1001}]}"},
                {"a later spec loses to an earlier one", "[:person/age [:person/name :as :person/age]]", kEve,
                 "{:person/age 18}"},
                {"a reverse spec does not hide a wildcard attribute", "[* :person/_friend]", kCarol,
                 "{:db/id 1002 :person/name \"Carol\" :person/age 43 :person/parent [{:db/id 1000}]"
                 " :person/friend [{:db/id 1001}] :person/_friend [{:db/id 1001}]}"},
            });
}

// :limit 0 acts differently by direction. Going forward, no value is kept and the attribute counts
// as absent, so the default applies or the entry is dropped. In reverse, having referrers is what
// counts: Alice has two and gets [] in spite of her default, while Dave has none and gets :none. A
// reverse component renders as one map and has no empty form, so there :limit 0 again means
// absent: nil, or the default 1.
TEST(Pull, OptionsLimitsAndDefaults) {
  run_cases(
      family_value(),
      {
          {":as names the key", "[[:person/name :as \"n\"]]", kAlice, "{\"n\" \"Alice\"}"},
          {"options match by name", "[[:person/name :x/as :alias]]", kAlice, "{:alias \"Alice\"}"},
          {"default when absent", "[[:person/name :default \"?\"]]", kNobody, "{:person/name \"?\"}"},
          {"default is not converted", "[[:person/age :default #eid 5]]", kNobody, "{:person/age #eid 5}"},
          {"default unused when present", "[[:person/age :default 0]]", kEve, "{:person/age 18}"},
          {"default under :as", "[[:person/age :as :years :default 0]]", kNobody, "{:years 0}"},
          {":limit 1", "[[:person/nickname :limit 1]]", kAlice, "{:person/nickname [\"Al\"]}"},
          {":limit nil", "[[:person/nickname :limit nil]]", kAlice, "{:person/nickname [\"Al\" \"Ally\"]}"},
          {"forward :limit 0 gives no entry", "[[:person/nickname :limit 0]]", kAlice, "nil"},
          {"forward :limit 0 gives the default", "[[:person/nickname :limit 0 :default []]]", kAlice,
           "{:person/nickname []}"},
          {"cardinality one :limit 0", "[[:person/name :limit 0 :default \"-\"]]", kAlice,
           "{:person/name \"-\"}"},
          {"reverse :limit 0 gives an empty vector", "[[:person/_parent :limit 0 :default :none]]", kAlice,
           "{:person/_parent []}"},
          {"reverse :limit 1", "[[:person/_parent :limit 1]]", kAlice, "{:person/_parent [{:db/id 1001}]}"},
          {"reverse default without referrers", "[[:person/_parent :limit 0 :default :none]]", kDave,
           "{:person/_parent :none}"},
          {"reverse component :limit 0", "[[:person/_address :limit 0]]", kAliceAddress, "nil"},
          {"reverse component :limit 0 with default", "[[:person/_address :limit 0 :default 1]]",
           kAliceAddress, "{:person/_address 1}"},
          {"reverse under :as", "[[:person/_parent :as :kids]]", kBob,
           "{:kids [{:db/id 1003} {:db/id 1004}]}"},
      });
}

// Referrers come out in id order, 1001 before 1002. A reverse component gives a bare map instead
// of a vector, since a component is taken to have one owner.
TEST(Pull, ReverseAttributes) {
  // Recursion on a reverse attribute is refused while pulling, not while parsing, and only once
  // there is a referrer to expand. The same {:person/_friend ...} fails on Bob, gives nil on
  // Alice, who has no referrer, and gives [] on Bob under :limit 0. Any depth counts as recursion,
  // 0 included.
  run_cases(family_value(),
            {
                {"non-component gives a vector", "[:person/name :person/_parent]", kAlice,
                 "{:person/name \"Alice\" :person/_parent [{:db/id 1001} {:db/id 1002}]}"},
                {"nested pattern", "[{:person/_parent [:person/name]}]", kBob,
                 "{:person/_parent [{:person/name \"Dave\"} {:person/name \"Eve\"}]}"},
                {"component gives one map", "[:address/city :person/_address]", kAliceAddress,
                 "{:address/city \"Oslo\" :person/_address {:db/id 1000}}"},
                {"component with nested pattern", "[{:person/_address [:person/name]}]", kAliceAddress,
                 "{:person/_address {:person/name \"Alice\"}}"},
                {"component tree parent", "[:node/_child]", kLeft, "{:node/_child {:db/id 1200}}"},
                {"no referrers", "[:person/_parent]", kDave, "nil"},
                {"recursion fails when there are referrers", "[{:person/_friend ...}]", kBob,
                 "error: query parse error: recursion is not supported on reverse refs"},
                {"depth recursion fails too", "[{:person/_parent 2}]", kAlice,
                 "error: query parse error: recursion is not supported on reverse refs"},
                {"depth 0 fails too", "[{:person/_parent 0}]", kAlice,
                 "error: query parse error: recursion is not supported on reverse refs"},
                {"component recursion fails", "[{:person/_address 1}]", kAliceAddress,
                 "error: query parse error: recursion is not supported on reverse refs"},
                {"recursion without referrers is fine", "[{:person/_friend ...}]", kAlice, "nil"},
                {"recursion under :limit 0 is fine", "[{[:person/_friend :limit 0] ...}]", kBob,
                 "{:person/_friend []}"},
                // A referrer is not put on the path: Dave's self reference is
                // followed once below him, as if he were pulled on his own.
                {"reverse does not extend the path",
                 "[{:person/_parent [:person/name {:person/friend [:person/name]}]}]", kBob,
                 "{:person/_parent [{:person/name \"Dave\" :person/friend [{:person/name \"Dave\"}]}"
                 " {:person/name \"Eve\"}]}"},
            });
}

// A depth counts the levels expanded below the root. With depth 1 from Dave, Bob is pulled in full
// with 0 left, so his parent Alice is only {:db/id 1000}. With 9 or ... the chain simply ends at
// Alice, who has no parent and so no :person/parent entry.
TEST(Pull, RecursionAndCycles) {
  // The path holds the entities in progress, root included, and one met again there renders as its
  // bare id: Bob, Carol, then {:db/id 1001}. It covers a single branch, not the whole pull, so
  // Alice is expanded under both :person/parent and :again. In the two-attribute case Bob is
  // reached through :person/friend with that depth used up but :person/parent still at 1, so Alice
  // is pulled and gives nil, not {:db/id 1000}.
  run_cases(
      family_value(),
      {
          {"ancestors with ...", "[:person/name {:person/parent ...}]", kDave,
           "{:person/name \"Dave\" :person/parent [{:person/name \"Bob\""
           " :person/parent [{:person/name \"Alice\"}]}]}"},
          {"depth 1", "[:person/name {:person/parent 1}]", kDave,
           "{:person/name \"Dave\" :person/parent [{:person/name \"Bob\" :person/parent [{:db/id 1000}]}]}"},
          {"depth 0", "[:person/name {:person/parent 0}]", kDave,
           "{:person/name \"Dave\" :person/parent [{:db/id 1001}]}"},
          {"depth beyond the chain", "[:person/name {:person/parent 9}]", kEve,
           "{:person/name \"Eve\" :person/parent [{:person/name \"Bob\""
           " :person/parent [{:person/name \"Alice\"}]}]}"},
          {"cycle A -> B -> A", "[:person/name {:person/friend ...}]", kBob,
           "{:person/name \"Bob\" :person/friend [{:person/name \"Carol\" :person/friend [{:db/id 1001}]}]}"},
          {"depth on a cycle", "[:person/name {:person/friend 5}]", kCarol,
           "{:person/name \"Carol\" :person/friend [{:person/name \"Bob\" :person/friend [{:db/id 1002}]}]}"},
          {"self reference is on the path", "[{:person/friend ...}]", kDave,
           "{:person/friend [{:db/id 1003}]}"},
          {"nested pattern stops at the root",
           "[{:person/friend [:person/name {:person/friend [:person/age]}]}]", kBob,
           "{:person/friend [{:person/name \"Carol\" :person/friend [{:db/id 1001}]}]}"},
          {"two branches pull the same entity",
           "[{:person/parent [:person/name]} {[:person/parent :as :again] [:person/age]}]", kBob,
           "{:person/parent [{:person/name \"Alice\"}] :again [{:person/age 70}]}"},
          {"the recursion keeps the enclosing pattern's other specs",
           "[:person/age {:person/parent 1} [:person/name :as :n]]", kDave,
           "{:person/age 20 :n \"Dave\" :person/parent [{:person/age 45 :n \"Bob\" :person/parent [{:db/id "
           "1000}]}]}"},
          // Map order puts :person/friend first. Each recursion lowers only
          // its own attribute's depth; Alice has neither attribute, so her
          // pull is nil.
          {"only the recursing attribute's depth decreases", "[{:person/parent 1 :person/friend 1}]", kCarol,
           "{:person/friend [{:person/friend [{:db/id 1002}] :person/parent [nil]}] :person/parent [nil]}"},
          {"a nested entity without entries renders nil", "[{:person/parent [:person/nickname]}]", kDave,
           "{:person/parent [nil]}"},
          {"recursion into an entity without the attribute", "[:person/name {:person/parent 1}]", kBob,
           "{:person/name \"Bob\" :person/parent [{:person/name \"Alice\"}]}"},
      });
}

// A component named without a sub-selection is pulled whole, with :db/id and its own components in
// turn: 1200 leads to 1201, then 1203, then 1202. Other refs stop at {:db/id ...}. A depth or
// nested pattern replaces this default, so [:address/city] leaves the address's id out and depth 0
// gives ids alone. In the loop, 1300 is on the path when 1301 refers back to it and is cut to its
// id.
TEST(Pull, Components) {
  run_cases(family_value(),
            {
                {"component tree, all attributes and :db/id", "[:node/label :node/child]", kRoot,
                 "{:node/label \"root\" :node/child [{:db/id 1201 :node/label \"left\""
                 " :node/child [{:db/id 1203 :node/label \"leaf\"}]} {:db/id 1202 :node/label \"right\"}]}"},
                {"component cycle cut by the path", "[:node/child]", kLoopA,
                 "{:node/child [{:db/id 1301 :node/label \"b\" :node/child [{:db/id 1300}]}]}"},
                {"cardinality one component", "[:person/address]", kAlice,
                 "{:person/address {:db/id 1100 :address/city \"Oslo\"}}"},
                {"nested pattern replaces the component pull", "[{:person/address [:address/city]}]", kAlice,
                 "{:person/address {:address/city \"Oslo\"}}"},
                {"depth 0 on a component", "[{:node/child 0}]", kRoot,
                 "{:node/child [{:db/id 1201} {:db/id 1202}]}"},
            });
}

TEST(Pull, UnknownAttributesAndLargeIds) {
  auto parts = family_parts();
  parts.add(kBob, kLoose, Value::Ref(EntityId(kAlice)));
  // Two values of different types under an attribute with no schema. Both are kept, in index order
  // and not in the order added: 3 comes before the ref. The ref prints as the number 1000 and not
  // as {:db/id 1000}, because nothing declares the attribute to be a ref.
  parts.add(kBob, kLoose, Value::Long(3));
  // 2^63 + 5 is 9223372036854775813, six more than the largest signed 64-bit value. The pull
  // prints 9223372036854775807, so the id is clamped and does not wrap to a negative number. The
  // shift needs the 64-bit operand, as a plain int 1 cannot be shifted by 63.
  const uint64_t huge = (uint64_t{1} << 63) + 5;
  parts.add(huge, kLabel, Value::Str("far"));
  const auto db = build(std::move(parts));
  run_cases(db, {
                    {"attribute without schema is many, not ref", "[:person/loose]", kBob,
                     "{:person/loose [3 1000]}"},
                    {"id above the largest long", "[:db/id :node/label]", huge,
                     "{:db/id 9223372036854775807 :node/label \"far\"}"},
                });
}

// Without :limit an attribute keeps 1000 values, forward and reverse alike. An explicit count
// replaces that cap and does not have to be lower, so 1200 gives 1200, and nil gives all 1500.
TEST(Pull, DefaultLimitIsAThousand) {
  auto parts = family_parts();
  // 1500 lies above both 1000 and 1200, so the default, the count and nil each give a different
  // size. Every round adds one nickname to Eve and one entity whose parent she is, which feeds the
  // forward and the reverse checks from the same loop.
  for (int i = 0; i < 1500; ++i) {
    char text[12];  // room for any int, so the compiler can prove no truncation
    // The zero padding makes text order equal number order. Without it "10" would sort before "2",
    // and the first thousand in the index would not be 0 to 999.
    std::snprintf(text, sizeof text, "%04d", i);
    parts.add(kEve, kNickname, Value::Str(text));
    // Referrer ids rise with i from 10000, so the first one in index order is {:db/id 10000}.
    parts.add(10'000 + i, kParent, Value::Ref(EntityId(kEve)));
  }
  const auto db = build(std::move(parts));
  // Gives the number of values and the first one as text. A failed pull or a missing key gives
  // size 0 with the reason in place of the value, so a failing comparison shows what went wrong.
  auto count = [&](const char* pattern, const char* key) -> std::pair<size_t, std::string> {
    auto r = pull::pull_with(db, edn(pattern), EntityId(kEve), nullptr);
    if (!r.ok()) return {0, r.error().display()};
    const Edn* v = r->get(edn(key));
    if (v == nullptr) return {0, "missing"};
    // The first item is read only when there is one, as indexing an empty vector is undefined.
    return {v->items().size(), v->items().empty() ? "" : v->items()[0].display()};
  };
  using R = std::pair<size_t, std::string>;
  EXPECT_EQ(count("[:person/nickname]", ":person/nickname"), R(1000, "\"0000\""));
  EXPECT_EQ(count("[[:person/nickname :limit nil]]", ":person/nickname"), R(1500, "\"0000\""));
  EXPECT_EQ(count("[[:person/nickname :limit 1200]]", ":person/nickname"), R(1200, "\"0000\""));
  EXPECT_EQ(count("[:person/_parent]", ":person/_parent"), R(1000, "{:db/id 10000}"));
  EXPECT_EQ(count("[[:person/_parent :limit nil]]", ":person/_parent"), R(1500, "{:db/id 10000}"));
  // The thousand kept are the first in index order.
  auto r = pull::pull_with(db, edn("[:person/nickname]"), EntityId(kEve), nullptr);
  ASSERT_TRUE(r.ok());
  // The values are distinct and sorted, so a thousand of them that start at "0000" and end at
  // "0999" are exactly the first thousand.
  EXPECT_EQ(r->get(edn(":person/nickname"))->items().back().display(), "\"0999\"");
}

}  // namespace
}  // namespace tolvek_query::test
