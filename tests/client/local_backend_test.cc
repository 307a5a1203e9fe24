// The local backend over an in-memory database: entity designators, datoms
// component roles, limits with hidden and locked datoms, values of
// protected attributes, query input binding, fuel and stop flag, pull,
// stats, views.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <variant>
#include <vector>

#include "client/db.h"
#include "client/local/local_backend.h"
#include "client/local/resolve_eid.h"
#include "common/run_to_end.h"
#include "people_db.h"
#include "runtime/async_runtime.h"

namespace tolvek_client_test {
namespace {

using tolvek_client::ClientError;
using tolvek_client::ClientView;
using tolvek_client::DatomRow;
using tolvek_client::LocalDbBackend;
using tolvek_edn::Edn;
using tolvek_test::run_to_end;

// Runs the local backend's reads one at a time over the people database and compares their answers
// with literal values. The short builders make EDN inputs, the fixture gives a test its own
// backend and counting hydrator source, and scan() flattens datom rows or an error into one
// string, so tables of cases can be compared by plain equality. The other reads go through
// run_to_end directly when a test needs the error kind or the typed result. Hydrator counts add up
// within a test, so the order of reads matters wherever the count is checked.
Edn kw(const char* s) { return Edn::keyword(s); }
Edn str(const char* s) { return Edn::Str(s); }
Edn lng(int64_t n) { return Edn::Long(n); }
Edn eid(int64_t n) { return Edn::Tagged("eid", Edn::Long(n)); }
Edn vec(std::vector<Edn> v) { return Edn::Vector(std::move(v)); }
Edn sym(const char* s) { return Edn::Symbol(s); }

// GoogleTest constructs the fixture anew for each test, so the hydrator count starts at zero and
// no test sees the calls of another.
class LocalBackendTest : public ::testing::Test {
 protected:
  LocalBackendTest()
      : hydrators_(std::make_shared<CountingHydrators>()),
        backend_(std::make_shared<LocalDbBackend>(people_db(), "people", hydrators_)) {}

  // "ok:<e>,<a>,<v>;..." of the rows, or "err:<kind>:<text>".
  std::string scan(uint8_t index, std::vector<Edn> components, uint64_t limit = 0,
                   ClientView view = ClientView::current()) {
    auto rows = run_to_end(backend_->async_datoms(view, index, std::move(components), limit));
    // The error's kind is not part of this text. Tests that care about the kind run the read
    // themselves and look at the result.
    if (!rows.ok()) return "err:" + rows.error().display();
    std::string out = "ok:";
    // A semicolon closes each row, so a scan without rows gives exactly "ok:". Transaction and
    // added flag are left out: Bob's friend datom reads "1001,103,1002;" whatever transaction
    // wrote it.
    for (const DatomRow& r : *rows) out += r.e.display() + "," + r.a.display() + "," + r.v.display() + ";";
    return out;
  }

  // The same source is shared with the backend, which lets a test read the count after the backend
  // has used it. It must stay declared before backend_, because members are initialised in
  // declaration order and backend_ is built from it.
  std::shared_ptr<CountingHydrators> hydrators_;
  std::shared_ptr<LocalDbBackend> backend_;
};

// Calls resolve_eid directly, with no backend in between. A non-negative long or #eid is taken as
// the id without looking for the entity: 5 resolves to 5 although the people database has nothing
// under it. Idents and lookup refs have to be found, and a miss is an error.
TEST_F(LocalBackendTest, ResolveEidTexts) {
  struct Case {
    Edn designator;
    std::variant<uint64_t, std::string> want;
  };
  // A tag other than eid is no entity designator, even when it wraps a valid long.
  const Edn redacted = Edn::Tagged("foo", lng(1));
  const std::vector<Case> cases = {
      {lng(1000), uint64_t{1000}},
      {lng(0), uint64_t{0}},
      {lng(-1), std::string("negative entity id")},
      {kw("p/name"), uint64_t{kName}},
      {kw("nope/x"), std::string("unknown ident :nope/x")},
      {vec({kw("p/name"), str("bob")}), uint64_t{kBob}},
      // The lookup value is widened to the attribute's type (double).
      {vec({kw("p/score"), lng(1)}), uint64_t{kAlice}},
      {vec({kw("p/name")}), std::string("lookup ref requires [attr value]")},
      {vec({kw("p/name"), str("a"), str("b")}), std::string("lookup ref requires [attr value]")},
      {vec({kw("nope/x"), str("a")}), std::string("unknown lookup attribute")},
      {vec({str("p/name"), str("a")}), std::string("unknown lookup attribute")},
      {vec({kw("p/name"), Edn::Nil()}), std::string("bad lookup value")},
      {vec({kw("p/name"), str("zed")}), std::string("lookup ref [:p/name \"zed\"] did not resolve")},
      {vec({kw("p/name"), kw("never/interned")}),
       std::string("lookup ref [:p/name :never/interned] did not resolve")},
      {eid(5), uint64_t{5}},
      {eid(-2), std::string("negative entity id")},
      {Edn::Tagged("eid", str("5")), std::string("#eid requires a long")},
      {str("alice"), std::string("bad entity position \"alice\"")},
      {Edn::Nil(), std::string("bad entity position nil")},
      {Edn::Bool(true), std::string("bad entity position true")},
      {sym("?e"), std::string("bad entity position ?e")},
      {Edn::List({lng(1)}), std::string("bad entity position (1)")},
      {redacted, std::string("bad entity position #foo 1")},
  };
  // One database serves all the cases, since resolving only reads it.
  const tolvek_db::Db db = people_db();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.designator.display());
    auto got = tolvek_client::local::resolve_eid(db, c.designator);
    // The alternative held by want chooses the check: a number means the designator must resolve
    // to that id, a string means it must fail with a Decode error of exactly that text. get_if
    // gives null for the string cases.
    if (const auto* id = std::get_if<uint64_t>(&c.want)) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->raw(), *id);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind(), ClientError::Kind::Decode);
      EXPECT_EQ(got.error().display(), std::get<std::string>(c.want));
    }
  }
}

// The index decides what each position means: e a v for EAVT, a e v for AEVT, a v e for AVET, v a
// e for VAET. Entity and attribute positions take the designators of resolve_eid, so AEVT with
// :p/name and the lookup ref [:p/name "bob"] resolves the second component to 1001 and finds the
// one datom 1001,101,"bob".
TEST_F(LocalBackendTest, DatomsComponentRoles) {
  struct Case {
    const char* name;
    uint8_t index;
    std::vector<Edn> components;
    std::string want;
  };
  // Rows are expected in index order. Under AVET, Bob and Carol share the score 2.0, so the entity
  // id breaks the tie and 1001 comes before 1002.
  const std::vector<Case> cases = {
      {"EAVT e a v",
       tolvek_client::kEavt,
       {lng(kAlice), kw("p/name"), str("alice")},
       "ok:1000,101,\"alice\";"},
      {"EAVT e a", tolvek_client::kEavt, {eid(kBob), kw("p/friend")}, "ok:1001,103,1002;"},
      {"AEVT a e",
       tolvek_client::kAevt,
       {kw("p/name"), vec({kw("p/name"), str("bob")})},
       "ok:1001,101,\"bob\";"},
      {"AEVT attribute by id",
       tolvek_client::kAevt,
       {lng(kScore)},
       "ok:1000,102,1.0;1001,102,2.0;1002,102,2.0;"},
      // AVET: the attribute comes first, so the long 2 widens to the double 2.0.
      {"AVET widens", tolvek_client::kAvet, {kw("p/score"), lng(2)}, "ok:1001,102,2.0;1002,102,2.0;"},
      {"AVET a v e", tolvek_client::kAvet, {kw("p/score"), lng(2), lng(kCarol)}, "ok:1002,102,2.0;"},
      // VAET: the value comes first and stays a long, which no reference equals.
      {"VAET long is no ref", tolvek_client::kVaet, {lng(kBob)}, "ok:"},
      {"VAET #eid", tolvek_client::kVaet, {eid(kBob)}, "ok:1000,103,1001;"},
      {"VAET v a e", tolvek_client::kVaet, {eid(kCarol), kw("p/friend"), lng(kBob)}, "ok:1001,103,1002;"},
      {"unknown attribute", tolvek_client::kAevt, {kw("nope/x")}, "err:unknown attribute :nope/x"},
      {"bad attribute designator", tolvek_client::kAevt, {str("x")}, "err:bad entity position \"x\""},
      {"bad entity", tolvek_client::kEavt, {lng(-3)}, "err:negative entity id"},
      {"bad value nil", tolvek_client::kEavt, {lng(kAlice), kw("p/name"), Edn::Nil()}, "err:bad value nil"},
      {"bad value vector", tolvek_client::kVaet, {vec({lng(1)})}, "err:bad value [1]"},
      {"bad value tag", tolvek_client::kAvet, {kw("p/name"), Edn::Tagged("x", lng(1))}, "err:bad value #x 1"},
      {"never interned keyword", tolvek_client::kAvet, {kw("p/name"), kw("never/seen")}, "ok:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.index, c.components), c.want);
  }
}

TEST_F(LocalBackendTest, DatomsWithoutComponentsScanTheWholeIndex) {
  // As of basis 1 there is no protected datom yet.
  auto rows = run_to_end(backend_->async_datoms(ClientView::as_of(1), tolvek_client::kAevt, {}, 0));
  // Must stop the test on failure, because the checks below read the rows.
  ASSERT_TRUE(rows.ok()) << rows.error();
  // Three names, three scores and two friends.
  EXPECT_EQ(rows->size(), 8u);
  // A row carries the raw id of the transaction entity, not the plain basis number 1.
  EXPECT_EQ(rows->front().tx, tolvek_core::EntityId::tx_entity(1).raw());
  EXPECT_TRUE(rows->front().added);
}

// The first three components are a valid EAVT prefix that matches Alice's name datom, so only the
// number of components can be the reason for the refusal.
TEST_F(LocalBackendTest, FourComponentsAreRefusedBeforeAnyScan) {
  auto rows = run_to_end(backend_->async_datoms(ClientView::current(), tolvek_client::kEavt,
                                                {lng(kAlice), kw("p/name"), str("alice"), lng(1)}, 0));
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind(), ClientError::Kind::Decode);
  EXPECT_EQ(rows.error().display(), "at most three components");
  // The scan asks for the hydrator first thing; it was never asked.
  EXPECT_EQ(hydrators_->calls(), 0);
}

// A read refused on its arguments never asks for the hydrator (which may
// have to resolve keys): only the reads that got past them did.
TEST_F(LocalBackendTest, ReadsAskForTheHydratorOnlyPastTheirArguments) {
  // Valid as it stands: it declares no inputs, so the empty input list further down is enough.
  const Edn names = vec({kw("find"), sym("?n"), kw("where"), vec({sym("?e"), kw("p/name"), sym("?n")})});
  // Parses, but declares ?e as an input. Run with no inputs, it fails while its arguments are
  // bound, which is a later step than parsing and still has to come before the hydrator.
  const Edn needs_input = vec({kw("find"), sym("?n"), kw("in"), sym("$"), sym("?e"), kw("where"),
                               vec({sym("?e"), kw("p/name"), sym("?n")})});
  const ClientView now = ClientView::current();
  // Each of the five reads fails at a different check or entry point: a query without :find,
  // missing inputs for the EDN and for the table form, an unknown ident for pull, and an unknown
  // attribute for datoms.
  EXPECT_FALSE(run_to_end(backend_->async_query(now, vec({kw("where")}), {}, std::nullopt, nullptr)).ok());
  EXPECT_FALSE(run_to_end(backend_->async_query(now, needs_input, {}, std::nullopt, nullptr)).ok());
  EXPECT_FALSE(run_to_end(backend_->async_query_table(now, needs_input, {}, std::nullopt, nullptr)).ok());
  EXPECT_FALSE(run_to_end(backend_->async_pull(now, vec({sym("*")}), kw("nope/x"))).ok());
  EXPECT_FALSE(run_to_end(backend_->async_datoms(now, tolvek_client::kAevt, {kw("nope/x")}, 0)).ok());
  // Has to be checked before the reads below, because the counter is never reset.
  EXPECT_EQ(hydrators_->calls(), 0);

  EXPECT_TRUE(run_to_end(backend_->async_query(now, names, {}, std::nullopt, nullptr)).ok());
  EXPECT_TRUE(run_to_end(backend_->async_query_table(now, names, {}, std::nullopt, nullptr)).ok());
  EXPECT_TRUE(run_to_end(backend_->async_pull(now, vec({sym("*")}), lng(kBob))).ok());
  EXPECT_TRUE(run_to_end(backend_->async_datoms(now, tolvek_client::kAevt, {kw("p/name")}, 0)).ok());
  // One call for each of the four successful reads. The count would be higher if a refused read
  // had asked as well, or if a read asked more than once.
  EXPECT_EQ(hydrators_->calls(), 4);
}

// Attribute ids order an entity's datoms in EAVT, so Alice's hidden datom (100) is met first and
// Carol's locked one (105) last. This puts the hidden datom inside every limited scan of Alice,
// and the locked one just past Carol's two readable rows.
TEST_F(LocalBackendTest, LimitSkipsHiddenDatomsAndStopsBeforeLockedOnes) {
  // Alice's EAVT datoms: hidden (skipped), name, score, friend, secret.
  EXPECT_EQ(scan(tolvek_client::kEavt, {lng(kAlice)}, 0),
            "ok:1000,101,\"alice\";1000,102,1.0;1000,103,1001;1000,104,\"s-alice\";");
  // Two rows come back although three datoms are passed: the hidden one takes no place in the
  // limit. Were it counted, only the name would be left.
  EXPECT_EQ(scan(tolvek_client::kEavt, {lng(kAlice)}, 2), "ok:1000,101,\"alice\";1000,102,1.0;");
  EXPECT_EQ(scan(tolvek_client::kEavt, {lng(kAlice)}, 1), "ok:1000,101,\"alice\";");
  // Carol's: name, score, then the locked value.
  EXPECT_EQ(scan(tolvek_client::kEavt, {lng(kCarol)}, 2), "ok:1002,101,\"carol\";1002,102,2.0;");
  // Limit 0 means no limit, so the scan runs on into the locked datom.
  EXPECT_EQ(scan(tolvek_client::kEavt, {lng(kCarol)}, 0),
            "err:protection class 52 is not readable without its key");
  // Limit 3 asks for one row more than the two readable ones, so the scan reaches the locked datom
  // and the whole call fails; name and score are not returned as a partial answer. The read
  // bypasses scan() because both the outer kind and the query error inside it are checked.
  auto locked =
      run_to_end(backend_->async_datoms(ClientView::current(), tolvek_client::kEavt, {lng(kCarol)}, 3));
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().kind(), ClientError::Kind::Query);
  EXPECT_EQ(locked.error().query_error().kind(), tolvek_query::QueryError::Kind::ProtectionClassLocked);
  // A whole-index scan meets the locked datom too.
  EXPECT_EQ(scan(tolvek_client::kAevt, {}, 0), "err:protection class 52 is not readable without its key");
}

// Values of protected attributes are stored sealed; a value component names
// the plain value and must still find its datoms.
TEST_F(LocalBackendTest, DatomsFindValuesOfProtectedAttributes) {
  // Expected rows show the opened text, never the sealed form. The readers' hydrator holds the key
  // of class 50 alone, which covers :p/secret but neither :p/hidden nor :p/locked.
  struct Case {
    const char* name;
    uint8_t index;
    std::vector<Edn> components;
    std::string want;
  };
  // Alice and Bob both have a datom of attribute 104, so naming "s-bob" must pick 1001 and drop
  // 1000. The cases with another entity or another text check that a prefix match alone is not
  // enough. The locked case names "other" while the stored value is "l": without the key the two
  // can't be told apart, so the answer is an error and not an empty result.
  const std::vector<Case> cases = {
      {"AVET a v", tolvek_client::kAvet, {kw("p/secret"), str("s-bob")}, "ok:1001,104,\"s-bob\";"},
      {"AVET a v e",
       tolvek_client::kAvet,
       {kw("p/secret"), str("s-bob"), lng(kBob)},
       "ok:1001,104,\"s-bob\";"},
      {"AVET a v other e", tolvek_client::kAvet, {kw("p/secret"), str("s-bob"), lng(kAlice)}, "ok:"},
      {"AVET a v no match", tolvek_client::kAvet, {kw("p/secret"), str("nobody")}, "ok:"},
      {"EAVT e a v",
       tolvek_client::kEavt,
       {lng(kAlice), kw("p/secret"), str("s-alice")},
       "ok:1000,104,\"s-alice\";"},
      {"EAVT e a other v", tolvek_client::kEavt, {lng(kAlice), kw("p/secret"), str("s-bob")}, "ok:"},
      {"AEVT a e v",
       tolvek_client::kAevt,
       {kw("p/secret"), lng(kBob), str("s-bob")},
       "ok:1001,104,\"s-bob\";"},
      // Hidden datoms stay hidden, even when the value is named.
      {"AVET hidden", tolvek_client::kAvet, {kw("p/hidden"), str("h")}, "ok:"},
      // A locked datom under the scanned prefix fails the call, as any scan.
      {"AVET locked",
       tolvek_client::kAvet,
       {kw("p/locked"), str("other")},
       "err:protection class 52 is not readable without its key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan(c.index, c.components), c.want);
  }
  // The limit counts matching rows only.
  EXPECT_EQ(scan(tolvek_client::kAvet, {kw("p/secret"), str("s-bob")}, 1), "ok:1001,104,\"s-bob\";");
}

// Expected texts are the result's shape number, a colon and the EDN. A plain find gives shape 0
// with one vector per row, [?n ...] gives 1 with a flat vector, and a find ending in a dot gives 3
// with the bare value.
TEST_F(LocalBackendTest, QueryInputBinding) {
  const Edn find_names = vec({kw("find"), sym("?n"), kw("where"), vec({sym("?e"), kw("p/name"), sym("?n")})});
  struct Case {
    const char* name;
    Edn query;
    std::vector<Edn> inputs;
    std::string want;
  };
  // Builds [:find ?n :in <in> :where <where>]. For example, in {$ ?e} with the name clause gives
  // [:find ?n :in $ ?e :where [?e :p/name ?n]]. Both vectors are taken by value so that their
  // elements can be moved into the query.
  auto with_in = [](std::vector<Edn> in, std::vector<Edn> where) {
    std::vector<Edn> q = {kw("find"), sym("?n"), kw("in")};
    for (auto& x : in) q.push_back(std::move(x));
    q.push_back(kw("where"));
    for (auto& x : where) q.push_back(std::move(x));
    return vec(std::move(q));
  };
  // Joins on ?e, so binding ?e as an input narrows the answer to one person: 1001 leaves only
  // "bob".
  const Edn by_name = vec({sym("?e"), kw("p/name"), sym("?n")});
  // The source $ uses up none of the inputs, as the backend supplies the database itself: {$ ?e}
  // needs one input, not two. Surplus inputs are ignored, but a second source is refused even when
  // enough inputs are given.
  const std::vector<Case> cases = {
      {"no :in", find_names, {}, "0:[[\"alice\"] [\"bob\"] [\"carol\"]]"},
      {"only $", with_in({sym("$")}, {by_name}), {}, "0:[[\"alice\"] [\"bob\"] [\"carol\"]]"},
      {"extra inputs ignored",
       with_in({sym("$")}, {by_name}),
       {lng(1), lng(2)},
       "0:[[\"alice\"] [\"bob\"] [\"carol\"]]"},
      {"scalar input", with_in({sym("$"), sym("?e")}, {by_name}), {lng(kBob)}, "0:[[\"bob\"]]"},
      {"too few inputs",
       with_in({sym("$"), sym("?e")}, {by_name}),
       {},
       "err:arity error: query needs more arguments"},
      {"two sources",
       with_in({sym("$"), sym("$b")}, {by_name}),
       {lng(1), lng(2)},
       "err:arity error: the local fluent API binds a single database source"},
      {"collection shape",
       vec({kw("find"), vec({sym("?n"), sym("...")}), kw("where"), by_name}),
       {},
       "1:[\"alice\" \"bob\" \"carol\"]"},
      {"scalar shape",
       vec({kw("find"), sym("?n"), sym("."), kw("where"), vec({lng(kBob), kw("p/name"), sym("?n")})}),
       {},
       "3:\"bob\""},
      {"parse error", vec({kw("where")}), {}, "err:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        run_to_end(backend_->async_query(ClientView::current(), c.query, c.inputs, std::nullopt, nullptr));
    std::string got =
        r.ok() ? std::to_string(r->shape) + ":" + r->edn.display() : "err:" + r.error().display();
    // A want of just "err:" accepts any query error, so the parser's wording is not pinned here.
    // Every other case compares the full text.
    if (std::string(c.want) == "err:") {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ClientError::Kind::Query);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The fuel argument is optional: nullopt runs without a limit, while zero is a real budget that is
// used up at once. The same query runs three times, so the budget is the only difference; 1000 is
// enough for the three names.
TEST_F(LocalBackendTest, FuelZeroIsABudgetNotNoLimit) {
  const Edn q = vec({kw("find"), sym("?n"), kw("where"), vec({sym("?e"), kw("p/name"), sym("?n")})});
  auto unlimited = run_to_end(backend_->async_query(ClientView::current(), q, {}, std::nullopt, nullptr));
  ASSERT_TRUE(unlimited.ok()) << unlimited.error();
  auto zero = run_to_end(backend_->async_query(ClientView::current(), q, {}, uint64_t{0}, nullptr));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().display(), "query fuel exhausted");
  EXPECT_EQ(zero.error().query_error().kind(), tolvek_query::QueryError::Kind::FuelExhausted);
  EXPECT_TRUE(run_to_end(backend_->async_query(ClientView::current(), q, {}, uint64_t{1000}, nullptr)).ok());
}

// The queries evaluate on their worker, where only the stop flag reaches
// them: once it is set, a query fails instead of answering.
TEST_F(LocalBackendTest, QueriesStopOnceTheirFlagIsSet) {
  const Edn q = vec({kw("find"), sym("?n"), kw("where"), vec({sym("?e"), kw("p/name"), sym("?n")})});
  // The unset round shows that passing a flag does not by itself cancel anything, so the failure
  // in the second round comes from its value.
  for (const bool set : {false, true}) {
    // The reads get a pointer to this local, which stays alive until both have finished. It is set
    // before they start, so the outcome does not depend on timing.
    std::atomic<bool> stop{set};
    auto edn = run_to_end(backend_->async_query(ClientView::current(), q, {}, std::nullopt, &stop));
    auto table = run_to_end(backend_->async_query_table(ClientView::current(), q, {}, std::nullopt, &stop));
    if (!set) {
      EXPECT_TRUE(edn.ok()) << edn.error();
      EXPECT_TRUE(table.ok()) << table.error();
      continue;
    }
    // Both must have failed before error() is read below.
    ASSERT_FALSE(edn.ok());
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(edn.error().display(), "query cancelled");
    EXPECT_EQ(table.error().display(), "query cancelled");
  }
}

// The clause names the plain text while the stored value is sealed, so a match needs the key of
// class 50 from the hydrator source. The dot in :find makes the answer the bare id 1001 and not a
// row.
TEST_F(LocalBackendTest, QueryOpensProtectedValuesWithTheConnectionsHydrator) {
  const Edn q =
      vec({kw("find"), sym("?e"), sym("."), kw("where"), vec({sym("?e"), kw("p/secret"), str("s-bob")})});
  auto r = run_to_end(backend_->async_query(ClientView::current(), q, {}, std::nullopt, nullptr));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->edn, lng(kBob));
}

TEST_F(LocalBackendTest, HydratorFailureIsAPeerError) {
  // Every call to this source fails, so the test needs a backend of its own beside the fixture's.
  auto failing =
      std::make_shared<CountingHydrators>(tolvek_peer::PeerError::protocol("key identity must not be empty"));
  LocalDbBackend backend(people_db(), "people", failing);
  // Touches only the unprotected :p/name and fails all the same: a query asks for the hydrator
  // whether or not it will meet sealed values.
  const Edn q = vec({kw("find"), sym("?e"), kw("where"), vec({sym("?e"), kw("p/name"), sym("_")})});
  auto r = run_to_end(backend.async_query(ClientView::current(), q, {}, std::nullopt, nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Peer);
  EXPECT_EQ(r.error().display(), "protocol error: key identity must not be empty");
  // Pull and datoms get valid arguments here, so that they reach the hydrator source and the error
  // can come only from there.
  EXPECT_EQ(
      run_to_end(backend.async_pull(ClientView::current(), vec({sym("*")}), lng(kAlice))).error().kind(),
      ClientError::Kind::Peer);
  EXPECT_EQ(run_to_end(backend.async_datoms(ClientView::current(), 0, {}, 0)).error().kind(),
            ClientError::Kind::Peer);
  // Statistics need no hydrator.
  EXPECT_TRUE(run_to_end(backend.async_stats(ClientView::current())).ok());
}

TEST_F(LocalBackendTest, Pull) {
  // The entity is given as a lookup ref, which pull resolves as resolve_eid does. The secret comes
  // back opened, as in a datoms scan.
  auto bob = run_to_end(backend_->async_pull(ClientView::current(), vec({kw("p/name"), kw("p/secret")}),
                                             vec({kw("p/name"), str("bob")})));
  ASSERT_TRUE(bob.ok()) << bob.error();
  EXPECT_EQ(bob->display(), "{:p/name \"bob\", :p/secret \"s-bob\"}");

  // An unknown ident is refused while the entity is resolved, so it leaves the hydrator count
  // where the first pull put it.
  auto unknown = run_to_end(backend_->async_pull(ClientView::current(), vec({sym("*")}), kw("nope/x")));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "unknown ident :nope/x");
  EXPECT_EQ(hydrators_->calls(), 1);  // only the successful pull asked

  // A well-formed lookup ref to a unique attribute that simply has no such value is an error, not
  // an empty map.
  auto missing = run_to_end(
      backend_->async_pull(ClientView::current(), vec({sym("*")}), vec({kw("p/name"), str("zed")})));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "lookup ref [:p/name \"zed\"] did not resolve");
}

// The basis is that of the snapshot behind the backend, whatever the view, so it stays 2 even as
// of 1. Only the counts follow the view. They include sealed datoms that a scan would hide or
// refuse: 8 plain and 4 protected.
TEST_F(LocalBackendTest, StatsReportTheSnapshotBasisWithTheViewsCounts) {
  auto current = run_to_end(backend_->async_stats(ClientView::current()));
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->basis_t, 2u);
  // 12 datoms of people and the instant of transaction 2.
  EXPECT_EQ(current->datom_count, 13u);
  // Alice, Bob, Carol and the entity of transaction 2, which carries the instant.
  EXPECT_EQ(current->entity_count, 4u);
  auto as_of_1 = run_to_end(backend_->async_stats(ClientView::as_of(1)));
  ASSERT_TRUE(as_of_1.ok());
  EXPECT_EQ(as_of_1->basis_t, 2u);
  // Only the three names, three scores and two friends: the database starts from a snapshot that
  // has no instant datom for transaction 1.
  EXPECT_EQ(as_of_1->datom_count, 8u);
  // Attributes with datoms in the view: name, score and friend. The schema defines six, but the
  // three protected ones get their first values at basis 2.
  EXPECT_EQ(as_of_1->attribute_count, 3u);
}

TEST_F(LocalBackendTest, ViewsReplaceEachOther) {
  const tolvek_client::Db current(ClientView::current(), backend_);
  // The second view replaces the first. If the two were combined, as of 1 and since 1 would have
  // no datom in common and the secrets below would be missing.
  const tolvek_client::Db stacked = current.with_view(ClientView::as_of(1)).with_view(ClientView::since(1));
  EXPECT_EQ(stacked.view(), ClientView::since(1));
  // The same backend object, not an equal one: changing the view takes no new snapshot.
  EXPECT_EQ(stacked.backend(), current.backend());
  // Since 1: only the datoms of transaction 2, which are all protected.
  EXPECT_EQ(scan(tolvek_client::kAevt, {kw("p/secret")}, 0, stacked.view()),
            "ok:1000,104,\"s-alice\";1001,104,\"s-bob\";");
  // The names came with transaction 1, and since 1 leaves that transaction out.
  EXPECT_EQ(scan(tolvek_client::kAevt, {kw("p/name")}, 0, stacked.view()), "ok:");
  // Goes through the Db, so it also shows that the stacked handle passes its own view on to the
  // backend.
  auto h = run_to_end(stacked.async_stats());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->datom_count, 5u);  // with transaction 2's instant
  // Instants: transaction 2 has instant 2000.
  EXPECT_EQ(scan(tolvek_client::kAevt, {kw("p/secret")}, 0, ClientView::as_of_instant(1999)), "ok:");
  // The names were written before transaction 2, so a since view starting at its instant holds
  // none of them.
  EXPECT_EQ(scan(tolvek_client::kAevt, {kw("p/name")}, 0, ClientView::since_instant(2000)), "ok:");
  EXPECT_EQ(scan(tolvek_client::kAevt, {kw("p/name")}, 0, ClientView::history()),
            "ok:1000,101,\"alice\";1001,101,\"bob\";1002,101,\"carol\";");
}

}  // namespace
}  // namespace tolvek_client_test
