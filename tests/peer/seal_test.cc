/*
 * Runs transaction forms through seal_forms and checks which values come back sealed and which
 * stay as they were. The table tests pass each form through the fixture's seal(), then
 * expect_matches walks the expected form beside the result and opens a sealed value wherever the
 * expected form carries a sealed_for marker, so plain values are compared and not sealed bytes.
 * Other tests use a sealed lookup ref against the database, check error kinds and texts, seal a
 * very deep form, and require a database without protected attributes to return the very same
 * nodes.
 */
#include "peer/seal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/keyword.h"
#include "db/protect.h"
#include "forms/edn_build.h"
#include "forms/txforms.h"
#include "people_fixture.h"

namespace tolvek_peer::seal {
namespace {

using namespace tolvek_peer_test;
using tolvek_core::Keyword;
using tolvek_core::KeywordInterner;
using tolvek_core::Value;
using tolvek_edn::Edn;
using tolvek_forms_test::kw;
using tolvek_forms_test::lng;
using tolvek_forms_test::lst;
using tolvek_forms_test::map;
using tolvek_forms_test::str;
using tolvek_forms_test::tagged;
using tolvek_forms_test::vec;
namespace txforms = tolvek_forms::txforms;

// In an expected form: a value sealed for `attr` that opens to the value
// whose debug form is `plain`.
Edn sealed_for(uint64_t attr, const std::string& plain) {
  // The marker is a tagged vector of attribute id and debug text, such as kAge with "Long(42)".
  // expect_matches reads the two back by position, so their order must stay as it is here.
  return tagged("expect-sealed", vec({lng(attr), str(plain)}));
}

// Holds the database and the class keys that seal() and open() share. What seal() produces can be
// opened again only while keys_ still holds the keys used for sealing.
class SealFormsTest : public ::testing::Test {
 protected:
  // Must be declared before keys_: members are initialized in declaration order, and the
  // initializer of keys_ reads this database's schema.
  tolvek_db::Db db_ = people_db();
  tolvek_db::ClassKeys keys_ = people_keys(db_.schema());

  tolvek_core::Result<std::vector<Edn>, PeerError> seal(std::vector<Edn> forms) {
    // keys_ is read at the time of the call, so a test may replace it first, as the test without
    // keys does.
    return seal_forms(db_, keys_, std::move(forms));
  }

  // The value inside a #tolvek/sealed form, opened with the class keys.
  std::string open(uint64_t attr, const Edn& form) {
    // Failures come back as texts instead of stopping the test. None of them looks like a debug
    // form such as Str("1"), so the comparison in expect_matches fails and prints the reason.
    if (!form.is(Edn::Kind::Tagged) || form.tag() != "tolvek/sealed") return "not sealed: " + form.display();
    auto sealed = txforms::sealed_value(form.inner());
    if (!sealed) return "unreadable: " + form.display();
    // The value is opened with the database's own interner, which lacks keywords first seen while
    // sealing. A test with such a keyword has to open its value with an interner that learned it,
    // as the one for person/mood does.
    auto opened = tolvek_db::protect::open_value(db_.schema(), keys_, tolvek_core::EntityId(attr),
                                                 sealed->as_sealed(), db_.interner());
    return opened.ok() ? opened->debug() : "cannot open: " + opened.error().display();
  }

  // Walks `want` and `got` together; a sealed_for marker in `want` matches a
  // sealed form in `got` that opens to the marked value.
  void expect_matches(const Edn& want, const Edn& got, const std::string& where) {
    // Tested before the general comparison because a marker describes a value and would never
    // equal the sealed form itself. A tolvek/sealed form in the expectation is no marker: it falls
    // through to the plain equality at the end, so a value that was already sealed must come back
    // unchanged.
    if (want.is(Edn::Kind::Tagged) && want.tag() == "expect-sealed") {
      const auto marker = want.inner().items();
      EXPECT_EQ(open(static_cast<uint64_t>(marker[0].long_value()), got), marker[1].text()) << where;
      return;
    }
    // A failed ASSERT returns from this call only, which keeps the code below from indexing into a
    // form of another shape; the caller goes on with the next element.
    ASSERT_EQ(want.kind(), got.kind()) << where << ": " << got;
    if (want.is(Edn::Kind::Vector) || want.is(Edn::Kind::List) || want.is(Edn::Kind::Set)) {
      ASSERT_EQ(want.items().size(), got.items().size()) << where << ": " << got;
      // Sets are walked by position like vectors, so an expected set must yield its elements in
      // the same order as the result. The set cases below hold a single element, or the number 5
      // and one lookup ref.
      for (size_t i = 0; i < want.items().size(); ++i) expect_matches(want.items()[i], got.items()[i], where);
    } else if (want.is(Edn::Kind::Map)) {
      ASSERT_EQ(want.pairs().size(), got.pairs().size()) << where << ": " << got;
      for (size_t i = 0; i < want.pairs().size(); ++i) {
        // Keys are compared for plain equality, so sealing must leave them and their order alone.
        // A sealed_for marker works only in the value of a pair, not in its key.
        EXPECT_EQ(want.pairs()[i].first, got.pairs()[i].first) << where;
        expect_matches(want.pairs()[i].second, got.pairs()[i].second, where);
      }
    } else {
      EXPECT_EQ(want, got) << where;
    }
  }
};

TEST_F(SealFormsTest, SealsProtectedValuesAndNothingElse) {
  const Edn add = kw("db/add");
  // The content is arbitrary and not a real sealed value. The cases using it require such a form
  // to pass through on its tag, without a complaint about what is inside.
  const Edn already = tagged("tolvek/sealed", map({{kw("anything"), lng(1)}}));
  struct Case {
    const char* what;
    Edn form;
    Edn want;
  };
  // Rows cover operations, then lookup refs and entity maps, then forms that must not change. An
  // attribute may be named by keyword, entity id, #eid or a lookup ref on :db/ident, and each way
  // must lead to the same sealing. For cas both 41 and 42 are sealed. An attribute that does not
  // resolve, such as person/nope, leaves the string "1" plain. The operation must be a keyword
  // with the right namespace: other/add, add and the string "db/add" all leave the protected value
  // as it is.
  const Case cases[] = {
      {"add by ident", vec({add, str("e"), kw("person/ssn"), str("1")}),
       vec({add, str("e"), kw("person/ssn"), sealed_for(kSsn, "Str(\"1\")")})},
      {"add by entity id", vec({add, str("e"), lng(kSsn), str("1")}),
       vec({add, str("e"), lng(kSsn), sealed_for(kSsn, "Str(\"1\")")})},
      {"integer attribute", vec({add, lng(kAnn), kw("person/age"), lng(42)}),
       vec({add, lng(kAnn), kw("person/age"), sealed_for(kAge, "Long(42)")})},
      {"cas", vec({kw("db/cas"), lng(kAnn), kw("person/age"), lng(41), lng(42)}),
       vec({kw("db/cas"), lng(kAnn), kw("person/age"), sealed_for(kAge, "Long(41)"),
            sealed_for(kAge, "Long(42)")})},
      {"retract", vec({kw("db/retract"), lng(kAnn), kw("person/age"), lng(42)}),
       vec({kw("db/retract"), lng(kAnn), kw("person/age"), sealed_for(kAge, "Long(42)")})},
      {"retract without value", vec({kw("db/retract"), lng(kAnn), kw("person/age")}),
       vec({kw("db/retract"), lng(kAnn), kw("person/age")})},
      {"list form", lst({add, str("e"), kw("person/ssn"), str("1")}),
       lst({add, str("e"), kw("person/ssn"), sealed_for(kSsn, "Str(\"1\")")})},
      {"lookup-ref attribute", vec({add, str("e"), vec({kw("db/ident"), kw("person/ssn")}), str("1")}),
       vec({add, str("e"), vec({kw("db/ident"), kw("person/ssn")}), sealed_for(kSsn, "Str(\"1\")")})},
      {"add by #eid", vec({add, str("e"), tagged("eid", lng(kSsn)), str("1")}),
       vec({add, str("e"), tagged("eid", lng(kSsn)), sealed_for(kSsn, "Str(\"1\")")})},
      {"lookup-ref attribute on :db/ident by its id",
       vec({add, str("e"), vec({lng(10), kw("person/ssn")}), str("1")}),
       vec({add, str("e"), vec({lng(10), kw("person/ssn")}), sealed_for(kSsn, "Str(\"1\")")})},
      {"lookup-ref attribute on :db/ident by #eid",
       vec({add, str("e"), vec({tagged("eid", lng(10)), kw("person/ssn")}), str("1")}),
       vec({add, str("e"), vec({tagged("eid", lng(10)), kw("person/ssn")}), sealed_for(kSsn, "Str(\"1\")")})},
      {"lookup-ref attribute that does not resolve",
       vec({add, str("e"), vec({kw("db/ident"), kw("person/nope")}), str("1")}),
       vec({add, str("e"), vec({kw("db/ident"), kw("person/nope")}), str("1")})},
      {"lookup-ref entity on a protected attribute",
       vec({add, vec({kw("person/ssn"), str(kAnnSsn)}), kw("person/name"), str("Ann")}),
       vec({add, vec({kw("person/ssn"), sealed_for(kSsn, "Str(\"123-45-6789\")")}), kw("person/name"),
            str("Ann")})},
      {"lookup-ref entity on a protected attribute named by #eid",
       vec({add, vec({tagged("eid", lng(kSsn)), str(kAnnSsn)}), kw("person/name"), str("Ann")}),
       vec({add, vec({tagged("eid", lng(kSsn)), sealed_for(kSsn, "Str(\"123-45-6789\")")}), kw("person/name"),
            str("Ann")})},
      {"lookup-ref entity on a plain attribute",
       vec({add, vec({kw("person/name"), str("Ann")}), kw("person/age"), lng(1)}),
       vec({add, vec({kw("person/name"), str("Ann")}), kw("person/age"), sealed_for(kAge, "Long(1)")})},
      {"map with a vector value",
       map({{kw("db/id"), str("e")},
            {kw("person/alias"), vec({str("b"), str("a")})},
            {kw("person/name"), str("n")}}),
       map({{kw("db/id"), str("e")},
            {kw("person/alias"), vec({sealed_for(kAlias, "Str(\"b\")"), sealed_for(kAlias, "Str(\"a\")")})},
            {kw("person/name"), str("n")}})},
      {"map with a lookup-ref :db/id",
       map({{kw("db/id"), vec({kw("person/ssn"), str(kAnnSsn)})}, {kw("person/name"), str("A")}}),
       map({{kw("db/id"), vec({kw("person/ssn"), sealed_for(kSsn, "Str(\"123-45-6789\")")})},
            {kw("person/name"), str("A")}})},
      {"map keyed by entity id", map({{lng(kAge), lng(3)}}), map({{lng(kAge), sealed_for(kAge, "Long(3)")}})},
      {"map keyed by #eid", map({{tagged("eid", lng(kAlias)), vec({str("b")})}}),
       map({{tagged("eid", lng(kAlias)), vec({sealed_for(kAlias, "Str(\"b\")")})}})},
      {"map keyed by a lookup ref", map({{vec({kw("db/ident"), kw("person/age")}), lng(3)}}),
       map({{vec({kw("db/ident"), kw("person/age")}), sealed_for(kAge, "Long(3)")}})},
      {"nested entity map",
       map({{kw("db/id"), str("e")},
            {kw("person/address"), map({{kw("address/secret"), str("s")}, {kw("person/name"), str("n")}})}}),
       map({{kw("db/id"), str("e")},
            {kw("person/address"), map({{kw("address/secret"), sealed_for(kSecret, "Str(\"s\")")},
                                        {kw("person/name"), str("n")}})}})},
      {"vector of entity maps",
       map({{kw("person/friend"),
             vec({map({{kw("person/ssn"), str("1")}}), lng(5), map({{kw("person/name"), str("x")}}),
                  map({{kw("person/friend"), vec({map({{kw("person/age"), lng(9)}})})}})})}}),
       map({{kw("person/friend"),
             vec({map({{kw("person/ssn"), sealed_for(kSsn, "Str(\"1\")")}}), lng(5),
                  map({{kw("person/name"), str("x")}}),
                  map({{kw("person/friend"),
                        vec({map({{kw("person/age"), sealed_for(kAge, "Long(9)")}})})}})})}})},
      {"already sealed", vec({add, str("e"), kw("person/ssn"), already}),
       vec({add, str("e"), kw("person/ssn"), already})},
      {"already sealed in a map", map({{kw("person/ssn"), already}}), map({{kw("person/ssn"), already}})},
      {"wrong namespace", vec({kw("other/add"), str("e"), kw("person/ssn"), str("1")}),
       vec({kw("other/add"), str("e"), kw("person/ssn"), str("1")})},
      {"no namespace", vec({kw("add"), str("e"), kw("person/ssn"), str("1")}),
       vec({kw("add"), str("e"), kw("person/ssn"), str("1")})},
      {"plain attribute", vec({add, str("e"), kw("person/name"), str("1")}),
       vec({add, str("e"), kw("person/name"), str("1")})},
      {"unknown keyword attribute", vec({add, str("e"), kw("person/new"), str("1")}),
       vec({add, str("e"), kw("person/new"), str("1")})},
      {"attribute of another tag", vec({add, str("e"), tagged("inst", lng(kSsn)), str("1")}),
       vec({add, str("e"), tagged("inst", lng(kSsn)), str("1")})},
      {"operation not a keyword", vec({str("db/add"), str("e"), kw("person/ssn"), str("1")}),
       vec({str("db/add"), str("e"), kw("person/ssn"), str("1")})},
      {"empty vector", vec({}), vec({})},
      {"keyword form", kw("person/ssn"), kw("person/ssn")},
      {"scalar form", str("1"), str("1")},
  };
  // Each form is sealed alone, so a wrong result is tied to its row by the text in `what`. An
  // error from seal() ends the whole test, while a mismatch inside expect_matches is recorded and
  // later rows still run.
  for (const auto& c : cases) {
    auto got = seal({c.form});
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().display();
    ASSERT_EQ(got->size(), 1u);
    expect_matches(c.want, got->front(), c.what);
  }
}

// A lookup ref on a protected attribute names its entity by a protected
// value, wherever it stands: as the value of a ref attribute, or inside the
// collections and entity maps under one. Its value is sealed as in the
// entity position, so the transactor still finds the entity.
TEST_F(SealFormsTest, LookupRefsOnProtectedAttributesAreSealedInValuePositions) {
  const Edn add = kw("db/add");
  const Edn ssn1 = vec({kw("person/ssn"), str("1")});
  const Edn ssn2 = vec({kw("person/ssn"), str("2")});
  const Edn sealed1 = vec({kw("person/ssn"), sealed_for(kSsn, "Str(\"1\")")});
  const Edn sealed2 = vec({kw("person/ssn"), sealed_for(kSsn, "Str(\"2\")")});
  // A lookup ref on a plain attribute: it has the same shape as ssn1 but must come back unsealed,
  // also when it stands in one vector with refs that are sealed.
  const Edn by_name = vec({kw("person/name"), str("Ann")});
  const Edn already = tagged("tolvek/sealed", map({{kw("anything"), lng(1)}}));
  auto set = [](std::vector<Edn> items) { return Edn::Set(std::move(items)); };
  struct Case {
    const char* what;
    Edn form;
    Edn want;
  };
  // Whether a two-element vector counts as a lookup ref depends on the attribute above it.
  // person/mentor is unknown to the schema and might be a ref defined by the same transaction, so
  // the ref under it is sealed. person/tag is known to be no ref, so its vector of person/ssn and
  // tag/x stays plain, although it looks like a lookup ref on a protected attribute.
  // person/_friend, the reverse form, is handled like person/friend. Within a collection each
  // element is judged by itself: the 5 and by_name stay, the refs beside them are sealed.
  const Case cases[] = {
      {"add", vec({add, str("o"), kw("person/friend"), ssn1}),
       vec({add, str("o"), kw("person/friend"), sealed1})},
      {"retract", vec({kw("db/retract"), str("o"), kw("person/friend"), ssn1}),
       vec({kw("db/retract"), str("o"), kw("person/friend"), sealed1})},
      {"cas, both values", vec({kw("db/cas"), str("o"), kw("person/friend"), ssn1, ssn2}),
       vec({kw("db/cas"), str("o"), kw("person/friend"), sealed1, sealed2})},
      {"list form", lst({add, str("o"), kw("person/friend"), ssn1}),
       lst({add, str("o"), kw("person/friend"), sealed1})},
      {"attribute by entity id", vec({add, str("o"), lng(kFriend), ssn1}),
       vec({add, str("o"), lng(kFriend), sealed1})},
      {"attribute by lookup ref", vec({add, str("o"), vec({kw("db/ident"), kw("person/friend")}), ssn1}),
       vec({add, str("o"), vec({kw("db/ident"), kw("person/friend")}), sealed1})},
      {"attribute the transaction defines", vec({add, str("o"), kw("person/mentor"), ssn1}),
       vec({add, str("o"), kw("person/mentor"), sealed1})},
      {"entity and value", vec({add, ssn2, kw("person/friend"), ssn1}),
       vec({add, sealed2, kw("person/friend"), sealed1})},
      {"map value", map({{kw("db/id"), str("o")}, {kw("person/friend"), ssn1}}),
       map({{kw("db/id"), str("o")}, {kw("person/friend"), sealed1}})},
      {"map value, vector of lookup refs",
       map({{kw("db/id"), str("o")}, {kw("person/friend"), vec({ssn1, lng(5), by_name, ssn2})}}),
       map({{kw("db/id"), str("o")}, {kw("person/friend"), vec({sealed1, lng(5), by_name, sealed2})}})},
      {"map value, list of lookup refs", map({{kw("person/friend"), lst({ssn1})}}),
       map({{kw("person/friend"), lst({sealed1})}})},
      {"map value, set of lookup refs", map({{kw("person/friend"), set({lng(5), ssn1})}}),
       map({{kw("person/friend"), set({lng(5), sealed1})}})},
      {"reverse reference", map({{kw("person/_friend"), ssn1}}), map({{kw("person/_friend"), sealed1}})},
      {"nested entity map",
       map({{kw("person/address"), map({{kw("db/id"), ssn2}, {kw("person/friend"), ssn1}})}}),
       map({{kw("person/address"), map({{kw("db/id"), sealed2}, {kw("person/friend"), sealed1}})}})},
      {"entity map in a list", map({{kw("person/friend"), lst({map({{kw("person/ssn"), str("1")}})})}}),
       map({{kw("person/friend"), lst({map({{kw("person/ssn"), sealed_for(kSsn, "Str(\"1\")")}})})}})},
      {"entity map in a set", map({{kw("person/friend"), set({map({{kw("person/ssn"), str("1")}})})}}),
       map({{kw("person/friend"), set({map({{kw("person/ssn"), sealed_for(kSsn, "Str(\"1\")")}})})}})},
      {"lookup ref in an entity map in a list",
       map({{kw("person/friend"), lst({map({{kw("person/friend"), ssn1}})})}}),
       map({{kw("person/friend"), lst({map({{kw("person/friend"), sealed1}})})}})},
      // Left as they are.
      {"lookup ref on a plain attribute", vec({add, str("o"), kw("person/friend"), by_name}),
       vec({add, str("o"), kw("person/friend"), by_name})},
      {"map value on a plain attribute", map({{kw("person/friend"), vec({by_name})}}),
       map({{kw("person/friend"), vec({by_name})}})},
      // The values of an attribute that is no ref are never lookup refs:
      // here two keywords of a many-valued keyword attribute.
      {"keywords of a keyword attribute", map({{kw("person/tag"), vec({kw("person/ssn"), kw("tag/x")})}}),
       map({{kw("person/tag"), vec({kw("person/ssn"), kw("tag/x")})}})},
      {"already sealed", vec({add, str("o"), kw("person/friend"), vec({kw("person/ssn"), already})}),
       vec({add, str("o"), kw("person/friend"), vec({kw("person/ssn"), already})})},
  };
  for (const auto& c : cases) {
    auto got = seal({c.form});
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().display();
    ASSERT_EQ(got->size(), 1u);
    // The attribute in front of a sealed value is compared as a plain keyword, so only the second
    // element of a lookup ref may change.
    expect_matches(c.want, got->front(), c.what);
  }
}

TEST_F(SealFormsTest, FormsKeepTheirOrderAndSealingIsDeterministic) {
  const Edn form = vec({kw("db/add"), str("e"), kw("person/ssn"), str("1")});
  // The same form stands on both sides of an unrelated keyword, so one call shows both order and
  // repeatability.
  auto got = seal({form, kw("x"), form});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[1], kw("x"));
  // Compares the sealed forms themselves, not the opened values. Finding an entity by a protected
  // value relies on this: a lookup can match only if sealing the same plain value again gives the
  // same result.
  EXPECT_EQ((*got)[0], (*got)[2]);
}

TEST_F(SealFormsTest, SealedLookupRefStillFindsTheEntity) {
  auto got =
      seal({vec({kw("db/retract"), vec({kw("person/ssn"), str(kAnnSsn)}), kw("person/name"), str("Ann")})});
  ASSERT_TRUE(got.ok());
  // Position 1 is the entity of the retract; it now holds person/ssn with a sealed value in place
  // of kAnnSsn.
  const Edn& entity = got->front().items()[1];
  auto ref = txforms::entity_ref(db_, entity);
  ASSERT_TRUE(ref.ok()) << ref.error().display();
  // std::get throws if entity_ref read the form as some other kind of reference, so the test also
  // requires the sealed form to be accepted as a lookup ref.
  const auto& lookup = std::get<txforms::LookupRef>(*ref);
  EXPECT_EQ(db_.lookup(lookup.attr, lookup.value), tolvek_core::EntityId(kAnn));
  // The plain lookup ref finds nothing: the database holds the sealed value.
  auto plain = txforms::entity_ref(db_, vec({kw("person/ssn"), str(kAnnSsn)}));
  // The plain ref is still well formed and parses; only the lookup itself comes back empty.
  ASSERT_TRUE(plain.ok());
  const auto& plain_lookup = std::get<txforms::LookupRef>(*plain);
  EXPECT_EQ(db_.lookup(plain_lookup.attr, plain_lookup.value), std::nullopt);
}

TEST_F(SealFormsTest, KeywordValuesAreInternedIntoACopy) {
  auto got = seal({vec({kw("db/add"), str("e"), kw("person/mood"), kw("mood/new")})});
  ASSERT_TRUE(got.ok());
  // Sealing had to give mood/new an id, yet the database's interner must not have learned it:
  // forms can be sealed without changing the database value they are sealed against.
  EXPECT_FALSE(db_.interner().get(Keyword::parse("mood/new")).has_value());
  // Opened with an interner that learned the keyword the way the sealing did.
  KeywordInterner interner = db_.interner();
  // The id agrees with the one used in sealing because both copies start from the same interner
  // and add this one keyword first. Interning another keyword before it would shift the id and
  // break the comparison at the end.
  const uint64_t id = interner.intern(Keyword::parse("mood/new"));
  // Position 3 of a db/add vector is the value, after the operation, the entity and the attribute.
  auto sealed = txforms::sealed_value(got->front().items()[3].inner());
  ASSERT_TRUE(sealed.has_value());
  auto opened = tolvek_db::protect::open_value(db_.schema(), keys_, tolvek_core::EntityId(kMood),
                                               sealed->as_sealed(), interner);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(opened->debug(), Value::Keyword(id).debug());
}

TEST_F(SealFormsTest, FailuresWithTheirTexts) {
  const Edn add = kw("db/add");
  struct Case {
    Edn form;
    PeerError::Kind kind;
    std::string text;
  };
  // The TxForm rows put a value that cannot be converted in several places: directly, in a nested
  // entity map, in a lookup ref used as entity or as value, and in a set. person/vault belongs to
  // a class these keys lack. For the last two rows the expected text is built by the same
  // ProtectError constructors, so they pin down which error is raised and its arguments, not its
  // wording.
  const Case cases[] = {
      {vec({add, str("e"), kw("person/ssn"), Edn::Nil()}), PeerError::Kind::TxForm, "bad value nil"},
      {map({{kw("person/friend"), vec({map({{kw("person/ssn"), vec({str("1"), Edn::Nil()})}})})}}),
       PeerError::Kind::TxForm, "bad value nil"},
      {vec({add, vec({kw("person/ssn"), Edn::Symbol("x")}), kw("person/name"), str("A")}),
       PeerError::Kind::TxForm, "bad value x"},
      {vec({add, str("e"), kw("person/friend"), vec({kw("person/ssn"), Edn::Symbol("x")})}),
       PeerError::Kind::TxForm, "bad value x"},
      {map({{kw("person/friend"), Edn::Set({vec({kw("person/ssn"), Edn::Symbol("y")})})}}),
       PeerError::Kind::TxForm, "bad value y"},
      {vec({add, str("e"), kw("person/vault"), str("x")}), PeerError::Kind::NoKey,
       "cannot seal for protection class 301: this peer holds no key for it"},
      {vec({add, str("e"), kw("person/scoped"), str("x")}), PeerError::Kind::Protect,
       tolvek_db::ProtectError::entity_scope(tolvek_core::EntityId(kScopedClass)).display()},
      {vec({add, str("e"), kw("person/age"), str("x")}), PeerError::Kind::Protect,
       tolvek_db::ProtectError::value_type_mismatch(tolvek_core::EntityId(kAge), ValueType::Long).display()},
  };
  for (const auto& c : cases) {
    // A form that seals without trouble goes first, so each case also shows that one bad form
    // fails the whole call; the form already sealed is not returned.
    auto got = seal({vec({add, str("ok"), kw("person/ssn"), str("1")}), c.form});
    ASSERT_FALSE(got.ok()) << c.form;
    EXPECT_EQ(got.error().kind(), c.kind) << c.form;
    EXPECT_EQ(got.error().display(), c.text) << c.form;
  }
}

TEST_F(SealFormsTest, WithoutKeysEveryProtectedValueFailsUnlessAlreadySealed) {
  // Empties the key set before any sealing; the database keeps its protected attributes, so their
  // values now have no key.
  keys_ = tolvek_db::ClassKeys();
  const Edn ssn = vec({kw("person/ssn"), str("1")});
  // One protected value in each of four places: a direct value, a lookup ref as value, a lookup
  // ref in a list, and an entity map in a set. An error is required in all of them, because
  // passing a form through would leave its plain value in it.
  const Edn forms[] = {
      vec({kw("db/add"), str("e"), kw("person/ssn"), str("1")}),
      vec({kw("db/add"), str("e"), kw("person/friend"), ssn}),
      map({{kw("person/friend"), lst({ssn})}}),
      map({{kw("person/friend"), Edn::Set({map({{kw("person/ssn"), str("1")}})})}}),
  };
  for (const Edn& form : forms) {
    auto got = seal({form});
    ASSERT_FALSE(got.ok()) << form;
    EXPECT_EQ(got.error().display(), "cannot seal for protection class 300: this peer holds no key for it")
        << form;
  }
  // The inner nil is no readable sealed value and there is no key to open one with, so acceptance
  // here rests on the tag alone.
  const Edn already = vec({kw("db/add"), str("e"), kw("person/ssn"), tagged("tolvek/sealed", Edn::Nil())});
  auto passed = seal({already});
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(passed->front(), already);
}

TEST_F(SealFormsTest, DeeplyNestedEntityMapsAreSealedWithoutRecursion) {
  // Deeper than any call stack would allow, alternating nested maps and
  // vectors of them.
  constexpr size_t kDepth = 200000;
  // The only protected value sits at the very bottom, so the walk has to reach the innermost map
  // for the test to pass.
  Edn nested = map({{kw("person/age"), lng(7)}});
  // Even steps wrap the form in a person/address map, odd steps in a person/friend vector behind a
  // plain 1. The last step is 199999, which is odd, so the outermost form is a person/friend map.
  for (size_t i = 0; i < kDepth; ++i)
    nested = i % 2 == 0 ? map({{kw("person/address"), nested}})
                        : map({{kw("person/friend"), vec({lng(1), nested})}});
  auto got = seal({nested});
  ASSERT_TRUE(got.ok()) << got.error().display();
  // Goes down with a loop because expect_matches calls itself once per level and would itself run
  // out of stack at this depth.
  const Edn* at = &got->front();
  // Undoes the wrapping from the outside in. The test on i comes before the decrement, so the body
  // sees 199999 down to 0 and the loop ends without using a wrapped unsigned value.
  for (size_t i = kDepth; i-- > 0;) {
    ASSERT_TRUE(at->is(Edn::Kind::Map));
    const Edn& value = at->pairs()[0].second;
    // Uses the same parity as the building loop; in the odd case index 1 steps over the plain 1 in
    // front of the nested map.
    at = i % 2 == 0 ? &value : &value.items()[1];
  }
  EXPECT_EQ(open(kAge, at->pairs()[0].second), "Long(7)");
}

TEST(SealFormsUnprotectedTest, FormsComeBackIdentical) {
  const tolvek_db::Db db = people_db(/*protect=*/false);
  // Guards the premise: if the fixture still protected an attribute, the checks below would be
  // testing something else.
  ASSERT_TRUE(db.schema().protections().empty());
  // With protection on, these forms would be changed or refused: the nil and the symbol x cannot
  // be converted for a protected attribute. Here they must pass untouched.
  const std::vector<Edn> forms = {
      vec({kw("db/add"), str("e"), kw("person/ssn"), str("1")}),
      vec({kw("db/add"), str("e"), kw("person/age"), Edn::Nil()}),  // would not convert
      map({{kw("person/ssn"), Edn::Symbol("x")}}),
      lst({kw("db/cas"), lng(1), kw("person/age"), lng(1), lng(2)}),
      kw("x"),
  };
  // The key set is empty, so this also shows that no key is asked for when nothing is protected.
  auto got = seal_forms(db, tolvek_db::ClassKeys(), forms);
  ASSERT_TRUE(got.ok());
  // Has to be an ASSERT, since the loop below indexes the result and relies on it being as long as
  // forms.
  ASSERT_EQ(*got, forms);
  // Not rebuilt: the same shared nodes come back.
  for (size_t i = 0; i < 4; ++i) {
    // Equal data() addresses mean that both forms share one node, which equality of content alone
    // would not show. Maps keep their children in pairs(), vectors and lists in items(). The loop
    // stops at 4 because the fifth form is a keyword and has no children to compare.
    if (forms[i].is(Edn::Kind::Map)) {
      EXPECT_EQ((*got)[i].pairs().data(), forms[i].pairs().data());
    } else {
      EXPECT_EQ((*got)[i].items().data(), forms[i].items().data());
    }
  }
}

}  // namespace
}  // namespace tolvek_peer::seal
