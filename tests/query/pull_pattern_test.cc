// Pull pattern syntax: what each form parses to, and every error text.
#include "query/pull/pattern.h"

#include <gtest/gtest.h>

#include <string>

#include "ast_test_text.h"
#include "family_fixture.h"
#include "query/pull/pull.h"

namespace tolvek_query::test {
namespace {

using pull::PullLimit;
using pull::SubSelect;
using tolvek_core::EntityId;

// Built on the first call and shared by the tests below through a const reference. A test that
// needs other idents or datoms builds its own database from family_parts() instead, as the
// resolve_attr test does.
const tolvek_db::Db& family_value() {
  static const tolvek_db::Db db = family::family_db();
  return db;
}

// A pattern that parses gives the word "parsed", so an error case that unexpectedly succeeds shows
// up as a plain text mismatch and error() is not called on a successful result.
std::string parse_error_text(const char* pattern) {
  auto parsed = pull::parse_pattern(family_value(), edn(pattern));
  return parsed.ok() ? "parsed" : parsed.error().display();
}

// Spec forms, with every option, reduced to one line each:
// "<key> <fwd|rev> <attr id> limit=<..> sub=<..> as=<..> default=<..>".
std::string describe(const pull::PullSpec& s) {
  // The key prints as the pattern wrote it, underscore included, while the id is that of the
  // attribute itself. So :person/_parent gives ":person/_parent rev 102", with the same id 102 as
  // the forward :person/parent.
  std::string out = s.attr.key.display() + (s.attr.reverse ? " rev " : " fwd ") + s.attr.id.display();
  // "-" and "nil" must stay apart: no :limit leaves the default cap to the pull, while :limit nil
  // lifts it. The cap is read just for Count, the one kind that carries a number.
  switch (s.limit.kind()) {
    case PullLimit::Kind::NotGiven:
      out += " limit=-";
      break;
    case PullLimit::Kind::Unlimited:
      out += " limit=nil";
      break;
    case PullLimit::Kind::Count:
      out += " limit=" + std::to_string(s.limit.cap());
      break;
  }
  // levels belongs to Depth and pattern to Pattern, so each is read only under its own kind. A
  // nested pattern is reduced to its number of specs: [:person/name :person/age] prints as "[2
  // specs]", and what those specs hold is not compared.
  switch (s.sub.kind) {
    case SubSelect::Kind::Unbounded:
      out += " sub=...";
      break;
    case SubSelect::Kind::Depth:
      out += " sub=" + std::to_string(s.sub.levels);
      break;
    case SubSelect::Kind::Plain:
      out += " sub=-";
      break;
    case SubSelect::Kind::Pattern:
      out += " sub=[" + std::to_string(s.sub.pattern->specs.size()) + " specs]";
      break;
  }
  // "-" stands for an option that was not given. A string value keeps its quotes, so :default "?"
  // prints as default="?" and even a given "-" would differ from a missing one.
  out += " as=" + (s.as ? s.as->display() : std::string("-"));
  out += " default=" + (s.default_ ? s.default_->display() : std::string("-"));
  return out;
}

// The two flags are expected apart from the specs because * and a bare :db/id set a flag and add
// no spec. [* :db/id :person/age] therefore sets both flags and yields a single spec.
struct ParseCase {
  const char* pattern;
  bool wildcard;
  bool db_id;
  std::vector<std::string> specs;
};

TEST(PullPatternParse, FormsAndOptions) {
  const ParseCase cases[] = {
      {"[]", false, false, {}},
      {"()", false, false, {}},
      {"[:db/id]", false, true, {}},
      {"[*]", true, false, {}},
      {"[:person/name]", false, false, {":person/name fwd 100 limit=- sub=- as=- default=-"}},
      {"[:person/_parent]", false, false, {":person/_parent rev 102 limit=- sub=- as=- default=-"}},
      {"[[:person/name :as \"n\" :default \"?\"]]",
       false,
       false,
       {":person/name fwd 100 limit=- sub=- as=\"n\" default=\"?\""}},
      // Options are matched by name, whatever their namespace; later ones win.
      {"[[:person/name :x/as :alias]]",
       false,
       false,
       {":person/name fwd 100 limit=- sub=- as=:alias default=-"}},
      {"[[:person/name :as :a :as :b :default 1 :default 2]]",
       false,
       false,
       {":person/name fwd 100 limit=- sub=- as=:b default=2"}},
      {"[[:person/nickname :limit nil]]",
       false,
       false,
       {":person/nickname fwd 104 limit=nil sub=- as=- default=-"}},
      {"[[:person/nickname :limit 0]]",
       false,
       false,
       {":person/nickname fwd 104 limit=0 sub=- as=- default=-"}},
      {"[[:person/nickname :limit 5 :limit nil]]",
       false,
       false,
       {":person/nickname fwd 104 limit=nil sub=- as=- default=-"}},
      {"[{:person/parent ...}]", false, false, {":person/parent fwd 102 limit=- sub=... as=- default=-"}},
      {"[{:person/parent 0}]", false, false, {":person/parent fwd 102 limit=- sub=0 as=- default=-"}},
      {"[{:person/parent 3}]", false, false, {":person/parent fwd 102 limit=- sub=3 as=- default=-"}},
      {"[{:person/parent [:person/name :person/age]}]",
       false,
       false,
       {":person/parent fwd 102 limit=- sub=[2 specs] as=- default=-"}},
      {"[{[:person/_parent :limit 2] [:person/name]}]",
       false,
       false,
       {":person/_parent rev 102 limit=2 sub=[1 specs] as=- default=-"}},
      // One spec per map entry, in the map's (sorted) order.
      {"[{:person/parent 1, :person/friend ...}]",
       false,
       false,
       {":person/parent fwd 102 limit=- sub=1 as=- default=-",
        ":person/friend fwd 103 limit=- sub=... as=- default=-"}},
      {"[* :db/id :person/age]", true, true, {":person/age fwd 101 limit=- sub=- as=- default=-"}},
  };
  for (const auto& c : cases) {
    auto parsed = pull::parse_pattern(family_value(), edn(c.pattern));
    // Stops the test at the first pattern that does not parse, since the lines below read through
    // the result.
    ASSERT_TRUE(parsed.ok()) << c.pattern << ": " << parsed.error();
    EXPECT_EQ(parsed->wildcard, c.wildcard) << c.pattern;
    EXPECT_EQ(parsed->db_id, c.db_id) << c.pattern;
    std::vector<std::string> got;
    for (const auto& s : parsed->specs) got.push_back(describe(s));
    std::vector<std::string> want = c.specs;
    // Map entries come out in map order; compare as sets where the map sorts them.
    std::sort(got.begin(), got.end());
    // Sorting both sides sets the order aside for every case, but duplicates still count: a spec
    // produced twice makes the vectors differ in length.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.pattern;
  }
}

// The error is the whole displayed text, compared exactly. Syntax errors carry the prefix "query
// parse error: ", an attribute that does not resolve reads "unknown ident" without it.
struct ErrorCase {
  const char* pattern;
  const char* error;
};

TEST(PullPatternParse, ErrorTexts) {
  // Where a form stands decides its message. A wrong element of the pattern is a "bad pull spec";
  // a wrong map key, or a wrong first item of an option vector, is a "bad attribute spec". A list
  // may be the whole pattern but not an element, so [(:person/name)] fails although (:person/name)
  // parses. An unknown reverse attribute is reported without its underscore, the name that was
  // looked up.
  const ErrorCase cases[] = {
      {":person/name", "query parse error: pull pattern must be a vector"},
      {"{:person/name 1}", "query parse error: pull pattern must be a vector"},
      {"nil", "query parse error: pull pattern must be a vector"},
      {"#{:person/name}", "query parse error: pull pattern must be a vector"},
      {"[{:person/friend :person/name}]", "query parse error: pull pattern must be a vector"},
      {"[{:person/friend *}]", "query parse error: pull pattern must be a vector"},
      {"[x]", "query parse error: bad pull spec x"},
      {"[...]", "query parse error: bad pull spec ..."},
      {"[(:person/name)]", "query parse error: bad pull spec (:person/name)"},
      {"[nil]", "query parse error: bad pull spec nil"},
      {"[true]", "query parse error: bad pull spec true"},
      {"[7]", "query parse error: bad pull spec 7"},
      {"[\"name\"]", "query parse error: bad pull spec \"name\""},
      {"[#{:person/name}]", "query parse error: bad pull spec #{:person/name}"},
      {"[#inst 5]", "query parse error: bad pull spec #inst 5"},
      {"[{:person/parent -1}]", "query parse error: bad recursion depth"},
      {"[{\"x\" 1}]", "query parse error: bad attribute spec \"x\""},
      {"[{[\"x\"] 1}]", "query parse error: bad attribute spec [\"x\"]"},
      {"[{(:person/name) 1}]", "query parse error: bad attribute spec (:person/name)"},
      {"[[\"x\" :as :y]]", "query parse error: bad attribute spec [\"x\" :as :y]"},
      {"[[]]", "query parse error: empty attribute spec"},
      {"[{[] 1}]", "query parse error: empty attribute spec"},
      {"[[:person/name :as]]", "query parse error: attribute option requires a value"},
      {"[[:person/name :as :n :limit]]", "query parse error: attribute option requires a value"},
      {"[[:person/name \"as\" :n]]", "query parse error: unknown attribute option \"as\""},
      {"[[:person/name 1 2]]", "query parse error: unknown attribute option 1"},
      {"[[:person/name :x/foo 2]]", "query parse error: unknown attribute option :x/foo"},
      {"[[:person/name :limit -1]]", "query parse error: bad :limit value"},
      {"[[:person/name :limit \"5\"]]", "query parse error: bad :limit value"},
      {"[[:person/name :limit 1.5]]", "query parse error: bad :limit value"},
      {"[[:person/name :limit :all]]", "query parse error: bad :limit value"},
      {"[:person/nope]", "unknown ident :person/nope"},
      {"[:person/_nope]", "unknown ident :person/nope"},
      {"[[:person/_nope :as :x]]", "unknown ident :person/nope"},
      {"[{:person/nope 1}]", "unknown ident :person/nope"},
      {"[:_]", "unknown ident :"},
      // :db/id is only special as a bare element, not as an attribute.
      {"[[:db/id :as :id]]", "unknown ident :db/id"},
      // The map value is read before its key.
      {"[{:person/nope -1}]", "query parse error: bad recursion depth"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error_text(c.pattern), c.error) << c.pattern;
}

// Nested patterns are parsed with bounded stack.
TEST(PullPatternParse, NestingIsBounded) {
  // Builds the value from the inside out, without the text reader. The innermost pattern counts as
  // a level: nested(1) is [:person/name] and nested(2) is [{:person/parent [:person/name]}].
  auto nested = [](int levels) {
    Edn p = Edn::Vector({Edn::keyword("person/name")});
    for (int i = 1; i < levels; ++i) p = Edn::Vector({Edn::Map({{Edn::keyword("person/parent"), p}})});
    return p;
  };
  // The limit itself is still accepted and one level more is refused, which pins the bound
  // exactly, with the outermost pattern counted as level one.
  EXPECT_TRUE(pull::parse_pattern(family_value(), nested(pull::kMaxPatternNesting)).ok());
  auto too_deep = pull::parse_pattern(family_value(), nested(pull::kMaxPatternNesting + 1));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().display(), "query parse error: pull pattern nested too deeply");
  // At 100,000 levels the parser has to give up at the bound. The error equals the one for a
  // single level too many, so the text does not depend on how far past the bound the pattern goes.
  auto far_too_deep = pull::parse_pattern(family_value(), nested(100'000));
  ASSERT_FALSE(far_too_deep.ok());
  EXPECT_EQ(far_too_deep.error(), too_deep.error());
}

TEST(PullPatternParse, ResolveAttrLooksUpTheNameWithoutUnderscoreOnly) {
  auto parts = family::family_parts();
  // An attribute whose own name begins with "_" can only be pulled in
  // reverse under its own name's keyword: "_x" means the reverse of "x".
  parts.idents.insert(tolvek_core::Keyword::parse("person/_odd"), EntityId(120));
  // Only the ident is added, with no schema entry or datom for 120, because resolve_attr is given
  // nothing but the ident table.
  const auto db = family::build(std::move(parts));
  // One leading underscore is taken off before the lookup, so "_odd" asks for "odd". That name is
  // not installed, and there is no second try with the full name, although :person/_odd is.
  auto odd = pull::resolve_attr(db.idents(), tolvek_core::Keyword::parse("person/_odd"));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().display(), "unknown ident :person/odd");
  // With one underscore taken off, "__odd" becomes "_odd", which resolves to 120 as a reverse
  // attribute.
  auto rev = pull::resolve_attr(db.idents(), tolvek_core::Keyword::parse("person/__odd"));
  ASSERT_TRUE(rev.ok());
  EXPECT_TRUE(rev->reverse);
  EXPECT_EQ(rev->id, EntityId(120));
  // The key stays the keyword that was asked for, not the name that was looked up.
  EXPECT_EQ(rev->key, tolvek_core::Keyword::parse("person/__odd"));
}

}  // namespace
}  // namespace tolvek_query::test
