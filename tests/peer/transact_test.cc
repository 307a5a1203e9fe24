// Sync and transact through a connection: the retry rule against scripted
// transactor outcomes, waiting for the local value, the tempids payload,
// and a round trip through the toy transactor read back by a query.
#include "peer/transact.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/run_to_end.h"
#include "db/bootstrap.h"
#include "db/protect.h"
#include "forms/txforms.h"
#include "peer/connection.h"
#include "protocol/codec.h"
#include "query/engine.h"
#include "tests/peer/connection_fixture.h"
#include "tests/peer/people_fixture.h"
#include "tests/peer/snapshot_fixture.h"
#include "tests/support/toy_transactor.h"

namespace tolvek_peer::testing {
namespace {

using namespace std::chrono_literals;
using tolvek_edn::Edn;
using tolvek_runtime::CancelToken;
using tolvek_test::run_to_end;

// Runs a connection's transact and sync against servers with scripted replies, and judges them by
// the outcome returned and by the requests the server recorded. Transactor has report 1 waiting in
// its feed, so a reply naming basis 1 can complete unaided. PeopleTransactor does the same for a
// schema with protected attributes, and decodes the sent tx-data to check the sealing. Tests about
// waiting build a bare ScriptedServer and push reports themselves. The deadline test replaces real
// time with a manual clock, and the last test replaces the scripts with the toy transactor's
// handlers.
std::string bytes_of(const Edn& value) {
  auto encoded = tolvek_protocol::encode_edn(value);
  return std::string(encoded.begin(), encoded.end());
}

// The view borrows the string's bytes and must not outlive it. Passing a temporary works in the
// calls below because it lives until the end of the full expression, past the decode call.
tolvek_protocol::ByteView view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A single form, [:db/add "e" :db/doc "hello"], which touches no protected attribute, so the sent
// bytes can be compared directly with its encoding.
std::vector<Edn> doc_forms() {
  return {Edn::Vector({Edn::keyword("db/add"), Edn::Str("e"), Edn::keyword("db/doc"), Edn::Str("hello")})};
}

// Encodes {"a" 5}. The name differs from the "e" in doc_forms, so finding "a" in an outcome shows
// that the tempids came from the response and not from the submitted forms.
std::string tempids_a5() { return bytes_of(Edn::Map({{Edn::Str("a"), Edn::Long(5)}})); }

// Gives one parsed request per recorded Transact call, failed attempts included, so its size is
// the number of attempts made.
std::vector<tolvek_protocol::pb::TransactRequest> transacts(const ScriptedServer& server) {
  std::vector<tolvek_protocol::pb::TransactRequest> out;
  for (const auto& call : server.calls(paths::kTransact)) {
    out.emplace_back();
    out.back().ParseFromString(call.request);
  }
  return out;
}

// The awaitable transact, run to its end.
tolvek_core::Result<TxOutcome, PeerError> awaited_transact(const Connection& conn) {
  return run_to_end(conn.async_transact(doc_forms()));
}

// The awaitable sync, run to its end.
tolvek_core::Result<tolvek_db::Db, PeerError> awaited_sync(const Connection& conn) {
  return run_to_end(conn.async_sync());
}

// A transactor that has applied report 1 and follows its feed.
struct Transactor {
  ScriptedServer server;
  // Report 1 is in the feed before anyone subscribes. A connection starts at basis 0 from the
  // handshake and then reaches basis 1 from the feed, which is the basis the scripted transact
  // replies name.
  Transactor() {
    server.feed()->push(report(1));
    server.set_standing(paths::kSubscribe, Script().send(handshake(0)).follow(server.feed(), true));
  }
  // A function that returns a value cannot use ASSERT, so a failed connect is recorded with EXPECT
  // and answered with null. Callers must check the pointer before using it.
  Connection::Ptr connect(ConnectConfig config, tolvek_runtime::Env env = tolvek_runtime::Env()) {
    auto conn = run_to_end(Connection::async_connect(std::move(config), std::move(env)));
    EXPECT_TRUE(conn.ok()) << conn.error();
    return conn.ok() ? *conn : nullptr;
  }
};

TEST(RetryIsSafeTest, OnlyTransportStandbyDeposedAndConnectFailures) {
  struct Case {
    grpc::StatusCode code;
    const char* message;
    bool safe;
  };
  // Code and message count together: "connect" is safe only with UNAVAILABLE, and "standby" or
  // "deposed" only with FAILED_PRECONDITION. Case matters too: "Connection reset" and "Standby"
  // are both unsafe, although they differ from the safe wording only by a capital where it counts.
  const Case cases[] = {
      {grpc::StatusCode::UNAVAILABLE, "failed to connect to all addresses", true},
      {grpc::StatusCode::UNAVAILABLE, "Connection reset", false},
      {grpc::StatusCode::FAILED_PRECONDITION, "transactor is standby", true},
      {grpc::StatusCode::FAILED_PRECONDITION, "transactor was deposed", true},
      {grpc::StatusCode::FAILED_PRECONDITION, "Standby", false},
      {grpc::StatusCode::FAILED_PRECONDITION, "connect", false},
      {grpc::StatusCode::INVALID_ARGUMENT, "standby connect", false},
      {grpc::StatusCode::DEADLINE_EXCEEDED, "connect", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_is_safe(PeerError::status(grpc::Status(c.code, c.message))), c.safe) << c.message;
  }
  EXPECT_FALSE(retry_is_safe(PeerError::closed()));
  // An error that carries no gRPC status is not retried, even when its text contains the word that
  // makes an UNAVAILABLE status safe.
  EXPECT_FALSE(retry_is_safe(PeerError::protocol("connect")));
}

TEST(DecodeTempidsTest, MapsTempidTextToEntityIds) {
  auto one = decode_tempids(view(tempids_a5()));
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(one->at("a"), tolvek_core::EntityId(5));

  // Equal keys (one interned text, written once and then referred to):
  // the last entry wins, and the keys around them are kept.
  auto repeated = decode_tempids(view(bytes_of(Edn::Map({{Edn::Str("a"), Edn::Long(1)},
                                                         {Edn::Str("a"), Edn::Long(2)},
                                                         {Edn::Str("a"), Edn::Long(7)},
                                                         {Edn::Str("b"), Edn::Long(3)},
                                                         {Edn::Str("b"), Edn::Long(4)},
                                                         {Edn::Str("c"), Edn::Long(5)}}))));
  ASSERT_TRUE(repeated.ok()) << repeated.error();
  EXPECT_EQ(*repeated, (std::map<std::string, tolvek_core::EntityId>{{"a", tolvek_core::EntityId(7)},
                                                                     {"b", tolvek_core::EntityId(4)},
                                                                     {"c", tolvek_core::EntityId(5)}}));

  // An empty map is a valid answer with no tempids, unlike the empty vector below, which is
  // rejected for its type.
  auto empty = decode_tempids(view(bytes_of(Edn::Map({}))));
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* name;
    Edn payload;
    const char* error;
  };
  // These payloads are all well-formed EDN, so they get past the codec and are refused for their
  // shape or their values. The id -1 has the right type and fails only on its range.
  const Case cases[] = {
      {"negative id", Edn::Map({{Edn::Str("a"), Edn::Long(-1)}}), "protocol error: bad entity id"},
      {"keyword key", Edn::Map({{Edn::keyword("a"), Edn::Long(5)}}), "protocol error: bad tempid entry"},
      {"string value", Edn::Map({{Edn::Str("a"), Edn::Str("5")}}), "protocol error: bad tempid entry"},
      {"empty vector", Edn::Vector({}), "protocol error: tempids must be a map"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_tempids(view(bytes_of(c.payload)));
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().display(), c.error) << c.name;
  }
  // These two bytes do not decode at all, so the error is of the Codec kind and not one of the
  // protocol errors above.
  auto garbage = decode_tempids(view(std::string("\xff\xff", 2)));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind(), PeerError::Kind::Codec);
}

// Scripted Transact failures in front of a success: which are retried.
TEST(TransactTest, RetriesOnlyWhatTheTransactorCannotHaveApplied) {
  struct Case {
    const char* name;
    grpc::StatusCode code;
    const char* message;
    int failures;
    bool succeeds;
  };
  const Case cases[] = {
      {"unavailable connect three times", grpc::StatusCode::UNAVAILABLE, "failed to connect", 3, true},
      {"standby", grpc::StatusCode::FAILED_PRECONDITION, "transactor is standby", 1, true},
      {"deposed", grpc::StatusCode::FAILED_PRECONDITION, "transactor was deposed", 2, true},
      {"capital Standby", grpc::StatusCode::FAILED_PRECONDITION, "Standby", 1, false},
      {"invalid argument", grpc::StatusCode::INVALID_ARGUMENT, "bad form", 1, false},
      {"unavailable without connect", grpc::StatusCode::UNAVAILABLE, "reset", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transactor t;
    // Replies are used in the order queued, so the failures come first. The success is queued even
    // for cases that must not retry: a wrong retry would then find it, and both the outcome and
    // the request count would show the mistake.
    for (int i = 0; i < c.failures; ++i)
      t.server.enqueue(paths::kTransact, Script().finish(c.code, c.message));
    t.server.enqueue(paths::kTransact, Script().send(msg::transact_response(0, 1, 1000, tempids_a5())));
    ConnectConfig config = config_for({http(t.server)});
    // These cases pause on the real clock, so a short first backoff keeps the three-failure case
    // quick.
    config.initial_backoff = 1ms;
    auto conn = t.connect(config);
    ASSERT_TRUE(conn);

    auto outcome = awaited_transact(*conn);
    auto requests = transacts(t.server);
    if (c.succeeds) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      // One attempt for each scripted failure plus the one that succeeds: three failures give four
      // requests.
      EXPECT_EQ(requests.size(), static_cast<size_t>(c.failures + 1));
      EXPECT_EQ(outcome->basis_before, 0u);
      EXPECT_EQ(outcome->basis_t, 1u);
      EXPECT_EQ(outcome->tx_instant, 1000);
      EXPECT_EQ(outcome->tempids.at("a"), tolvek_core::EntityId(5));
      // The returned database must already include the transaction, so its basis is at least the
      // basis_t of 1 in the reply.
      EXPECT_GE(outcome->db.basis_t(), 1u);
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().kind(), PeerError::Kind::Status);
      EXPECT_EQ(outcome.error().grpc_status().error_code(), c.code);
      EXPECT_EQ(outcome.error().grpc_status().error_message(), c.message);
      EXPECT_EQ(requests.size(), 1u);
    }
    // Every attempt sends the same request: the unsealed forms, encoded once.
    for (const auto& r : requests) {
      EXPECT_EQ(r.database(), "db");
      EXPECT_EQ(r.wire_version(), 3u);
      EXPECT_FALSE(r.has_at_t());
      // The forms travel as one EDN vector. Comparing whole encodings shows that every attempt
      // carried the same bytes and that nothing in them was sealed or rewritten.
      EXPECT_EQ(r.tx_data(), bytes_of(Edn::Vector(doc_forms())));
    }
    // No attribute is protected: the hydrator was never built.
    EXPECT_EQ(conn->built_hydrator(), nullptr);
  }
}

// The #tolvek/sealed values anywhere in `value`, in reading order.
void collect_sealed(const Edn& value, std::vector<Edn>& out) {
  if (value.is(Edn::Kind::Tagged)) {
    // A sealed value is collected without its tag and not searched further. Any other tag, such as
    // #eid, is only a wrapper, so the search goes on inside it.
    if (value.tag() == tolvek_forms::txforms::kSealedTag) {
      out.push_back(value.inner());
    } else {
      collect_sealed(value.inner(), out);
    }
  } else if (value.is(Edn::Kind::Vector) || value.is(Edn::Kind::List) || value.is(Edn::Kind::Set)) {
    for (const Edn& item : value.items()) collect_sealed(item, out);
  } else if (value.is(Edn::Kind::Map)) {
    // The key comes before its value, because the caller matches the collected values to the
    // expected plain texts by position.
    for (const auto& [k, v] : value.pairs()) {
      collect_sealed(k, out);
      collect_sealed(v, out);
    }
  }
}

// A scripted transactor of the people database (tests/peer/people_fixture.h)
// that accepts every transaction, and a connection to it, holding the class
// key or not, once the connection has applied report 1, which carries the
// :db/ident datoms of the people attributes (so lookup refs on an
// attribute's entity resolve locally).
struct PeopleTransactor {
  // Declared before keys, whose initializer reads this database's schema. Members are initialized
  // in declaration order, so the two cannot be swapped.
  const tolvek_db::Db people = tolvek_peer_test::people_db();
  // The test's own keys for opening what was sent. They exist whether or not the connection is
  // given a keyring, so they say nothing about what the peer itself can seal.
  const tolvek_db::ClassKeys keys = tolvek_peer_test::people_keys(people.schema());
  const bool holds_key;
  ScriptedServer server;
  // Declared after server, so this reference to the connection is released before the server is
  // destroyed.
  Connection::Ptr conn;

  explicit PeopleTransactor(bool key) : holds_key(key) {
    const tolvek_core::EntityId tx = tolvek_core::EntityId::tx_entity(1);
    // The datoms' keyword values come from this interner, so the same one has to be passed to
    // datoms_payload below to encode them.
    tolvek_core::KeywordInterner interner;
    std::vector<tolvek_core::Datom> datoms{{tx, tolvek_core::EntityId(tolvek_db::builtin::TX_INSTANT),
                                            tolvek_core::Value::Instant(1000), tx, true}};
    for (const auto& [id, kw] : people.idents().by_id()) {
      if (id.raw() < tolvek_peer_test::kSsn) continue;  // the built-in idents
      datoms.push_back({id, tolvek_core::EntityId(tolvek_db::builtin::IDENT),
                        tolvek_core::Value::Keyword(interner.intern(kw)), tx, true});
    }
    server.feed()->push(msg::tx_report(1, 1000, tolvek_test::datoms_payload(datoms, interner)));
    server.set_standing(
        paths::kSubscribe,
        Script()
            .send(msg::handshake(0, 0, tolvek_test::schema_payload(people.schema(), people.idents())))
            .follow(server.feed(), true));
    // A standing reply answers every transaction alike, whatever its forms. It names basis 1,
    // which the constructor has already waited for, so no case needs a further report.
    server.set_standing(paths::kTransact, Script().send(msg::transact_response(0, 1, 1000, tempids_a5())));
    ConnectConfig config = config_for({http(server)});
    // Without a keyring the connection still opens. The missing key shows only when a transaction
    // has something to seal.
    if (holds_key)
      config.keyring = std::make_shared<tolvek_db_test::ScriptedKeyring>(
          std::map<std::string, std::uint8_t>{{"pii", 0x5a}});
    auto connected = run_to_end(Connection::async_connect(config, tolvek_runtime::Env()));
    EXPECT_TRUE(connected.ok()) << connected.error();
    // A constructor cannot use ASSERT either, so it stops here with conn still null, and each test
    // asserts on conn before using it.
    if (!connected.ok()) return;
    conn = *connected;
    // Lookup refs on the attributes resolve once report 1 is applied.
    EXPECT_TRUE(eventually([&] { return conn->db().basis_t() >= 1; }));
  }

  // Transacts `form` and checks what the transactor received. Without the
  // key: refused for want of it, nothing sent. With it: the tx-data bytes
  // hold none of `plain`, and its sealed values, in reading order, open
  // for `attr` to exactly `plain`.
  void expect_never_sent_plain(const Edn& form, tolvek_core::EntityId attr,
                               const std::vector<std::string>& plain) {
    // One server serves many forms in turn and keeps all their requests, so this call is measured
    // by how far the count grows, not by the total.
    const size_t sent_before = server.calls(paths::kTransact).size();
    auto outcome = run_to_end(conn->async_transact({form}));
    const auto requests = transacts(server);
    if (!holds_key) {
      EXPECT_EQ(requests.size(), sent_before);
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().display(),
                "cannot seal for protection class 300: this peer holds no key for it");
      return;
    }
    // A failed ASSERT leaves only this helper, so the caller's loop still goes on to its remaining
    // cases.
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_EQ(requests.size(), sent_before + 1);
    const std::string& tx_data = requests.back().tx_data();
    // Searching the raw bytes catches a plain copy anywhere in the request, even one sent beside a
    // correctly sealed value, which the decoding below would not notice.
    for (const std::string& text : plain) EXPECT_EQ(tx_data.find(text), std::string::npos) << text;
    auto decoded = tolvek_protocol::decode_edn(view(tx_data));
    ASSERT_TRUE(decoded.ok());
    std::vector<Edn> sealed;
    collect_sealed(*decoded, sealed);
    // Checked before the loop, which uses one index for both lists. It also catches a value sealed
    // twice or one sealed without need, such as the "x" given to person/name.
    ASSERT_EQ(sealed.size(), plain.size()) << *decoded;
    for (size_t i = 0; i < sealed.size(); ++i) {
      auto value = tolvek_forms::txforms::sealed_value(sealed[i]);
      ASSERT_TRUE(value.has_value()) << sealed[i];
      // Opening shows that the sealed bytes hold the right value and not just some value. For the
      // cas case, the first must open to 123-45-6789 and the second to 987-65-4321.
      auto opened =
          tolvek_db::protect::open_value(people.schema(), keys, attr, value->as_sealed(), people.interner());
      ASSERT_TRUE(opened.ok()) << opened.error().display();
      EXPECT_EQ(opened->debug(), tolvek_core::Value::Str(plain[i]).debug());
    }
  }
};

// Whatever form a protected value comes in (as a value, or naming an
// entity in a lookup ref or a nested entity map), the transactor never
// receives it in plain text: a peer holding the class key sends it sealed,
// one without it refuses the transaction before anything is sent.
TEST(TransactTest, ProtectedValuesNeverReachTheTransactorInPlainText) {
  using tolvek_peer_test::kSsn;
  const std::string ssn = "123-45-6789";
  const std::string other = "987-65-4321";
  auto kw = [](const char* text) { return Edn::keyword(text); };
  // The same ssn in two shapes: lookup gives [:person/ssn v], which refers to an entity, while
  // person below gives {:person/ssn v}, an entity map to be nested.
  auto lookup = [&](const std::string& v) { return Edn::Vector({kw("person/ssn"), Edn::Str(v)}); };
  auto person = [&](const std::string& v) { return Edn::Map({{kw("person/ssn"), Edn::Str(v)}}); };
  auto friend_of_o = [&](Edn value) {
    return Edn::Map({{kw("db/id"), Edn::Str("o")}, {kw("person/friend"), std::move(value)}});
  };
  // Builds [name "o" :person/friend values...]. Add and retract pass one value; cas passes two,
  // the expected one and then the new one.
  auto op = [&](const char* name, std::vector<Edn> values) {
    std::vector<Edn> items{kw(name), Edn::Str("o"), kw("person/friend")};
    for (Edn& v : values) items.push_back(std::move(v));
    return Edn::Vector(std::move(items));
  };
  struct Case {
    const char* name;
    Edn form;
    std::vector<std::string> sealed;  // the plain values sent sealed, in order
  };
  // Apart from the first case, the outer attribute is person/name or person/friend, neither of
  // which is sealed. A peer that looked only at the outer attribute would let the ssn through
  // inside the entity position or the value.
  const Case cases[] = {
      {"value", Edn::Vector({kw("db/add"), Edn::Str("o"), kw("person/ssn"), Edn::Str(ssn)}), {ssn}},
      {"entity", Edn::Vector({kw("db/add"), lookup(ssn), kw("person/name"), Edn::Str("x")}), {ssn}},
      {"add", op("db/add", {lookup(ssn)}), {ssn}},
      {"retract", op("db/retract", {lookup(ssn)}), {ssn}},
      {"cas", op("db/cas", {lookup(ssn), lookup(other)}), {ssn, other}},
      {"map value", friend_of_o(lookup(ssn)), {ssn}},
      {"map value, vector of lookup refs",
       friend_of_o(Edn::Vector({lookup(ssn), lookup(other)})),
       {ssn, other}},
      {"entity map in a vector", friend_of_o(Edn::Vector({person(ssn)})), {ssn}},
      {"entity map in a list", friend_of_o(Edn::List({person(ssn)})), {ssn}},
      {"entity map in a set", friend_of_o(Edn::Set({person(ssn)})), {ssn}},
  };

  for (const bool holds_key : {false, true}) {
    SCOPED_TRACE(holds_key ? "with the key" : "without the key");
    // Each key setting gets its own server and connection, which all of the cases then share.
    PeopleTransactor transactor(holds_key);
    ASSERT_TRUE(transactor.conn);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      transactor.expect_never_sent_plain(c.form, tolvek_core::EntityId(kSsn), c.sealed);
    }
  }
}

// Every way a form can name a protected attribute -- its ident, its entity
// id as a number or as #eid (the form a Python EntityId takes), or a lookup
// ref on the attribute's entity -- reaches the same attribute, so its
// values are sealed (or the transaction refused) alike.
TEST(TransactTest, ProtectedValuesAreSealedHoweverTheAttributeIsNamed) {
  using tolvek_peer_test::kAlias;
  using tolvek_peer_test::kAnn;
  using tolvek_peer_test::kSsn;
  const std::string ssn = "123-45-6789";
  const std::string other = "987-65-4321";
  struct Style {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each style is handed
    // both the ident and the id and uses the one it needs.
    Edn (*attribute)(const char* ident, uint64_t id);
  };
  const Style styles[] = {
      {"keyword", [](const char* ident, uint64_t) { return Edn::keyword(ident); }},
      {"number", [](const char*, uint64_t id) { return Edn::Long(static_cast<int64_t>(id)); }},
      {"EntityId",
       [](const char*, uint64_t id) { return Edn::Tagged("eid", Edn::Long(static_cast<int64_t>(id))); }},
      {"lookup ref",
       [](const char* ident, uint64_t) {
         // This resolves locally only because report 1 carried the attributes' :db/ident datoms,
         // which is why PeopleTransactor waits for basis 1.
         return Edn::Vector({Edn::keyword("db/ident"), Edn::keyword(ident)});
       }},
  };
  struct Case {
    const char* name;
    uint64_t attr;
    Edn (*form)(Edn attribute, const std::string& ssn, const std::string& other);
    std::vector<std::string> sealed;  // the plain values sent sealed, in order
  };
  const Case cases[] = {
      {"add",
       kSsn,
       [](Edn a, const std::string& v, const std::string&) {
         // The entity is given by its number, so the attribute position is the only part of the
         // form that varies between styles.
         return Edn::Vector(
             {Edn::keyword("db/add"), Edn::Long(static_cast<int64_t>(kAnn)), std::move(a), Edn::Str(v)});
       },
       {ssn}},
      {"retract",
       kSsn,
       [](Edn a, const std::string& v, const std::string&) {
         return Edn::Vector(
             {Edn::keyword("db/retract"), Edn::Long(static_cast<int64_t>(kAnn)), std::move(a), Edn::Str(v)});
       },
       {ssn}},
      {"cas, expected and new value",
       kSsn,
       [](Edn a, const std::string& v, const std::string& w) {
         // The expected value needs sealing as much as the new one: even a comparison that fails
         // would already have sent it to the transactor.
         return Edn::Vector({Edn::keyword("db/cas"), Edn::Long(static_cast<int64_t>(kAnn)), std::move(a),
                             Edn::Str(v), Edn::Str(w)});
       },
       {ssn, other}},
      {"entity map, one value",
       kSsn,
       [](Edn a, const std::string& v, const std::string&) {
         // Here the attribute is a map key, so a number, a tagged value or a whole lookup vector
         // can stand where a keyword usually does.
         return Edn::Map(
             {{Edn::keyword("db/id"), Edn::Long(static_cast<int64_t>(kAnn))}, {std::move(a), Edn::Str(v)}});
       },
       {ssn}},
      {"entity map, vector of values",
       kAlias,
       [](Edn a, const std::string& v, const std::string& w) {
         // Each element of the vector is a value of its own and is sealed separately, so two
         // sealed values are expected rather than one sealed vector.
         return Edn::Map({{Edn::keyword("db/id"), Edn::Long(static_cast<int64_t>(kAnn))},
                          {std::move(a), Edn::Vector({Edn::Str(v), Edn::Str(w)})}});
       },
       {ssn, other}},
  };
  for (const bool holds_key : {false, true}) {
    SCOPED_TRACE(holds_key ? "with the key" : "without the key");
    PeopleTransactor transactor(holds_key);
    ASSERT_TRUE(transactor.conn);
    for (const Style& style : styles) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", attribute named by " + style.name);
        // Anything other than kSsn is taken to be person/alias, so a case with a third attribute
        // needs this choice extended. Otherwise the keyword and lookup styles would name a
        // different attribute from the id.
        const char* ident = c.attr == kSsn ? "person/ssn" : "person/alias";
        transactor.expect_never_sent_plain(c.form(style.attribute(ident, c.attr), ssn, other),
                                           tolvek_core::EntityId(c.attr), c.sealed);
      }
    }
  }
}

TEST(TransactTest, KeepsRetryingEveryPauseUntilTheDeadlineThenAnswersTheLastError) {
  Transactor t;
  // A standing failure never runs out, so only the deadline can end the retries.
  t.server.set_standing(paths::kTransact,
                        Script().finish(grpc::StatusCode::UNAVAILABLE, "failed to connect"));
  ManualEnv m;
  auto conn = t.connect(config_for({http(t.server)}), m.env);  // 100 ms pauses, 30 s deadline
  ASSERT_TRUE(conn);

  std::optional<tolvek_core::Result<TxOutcome, PeerError>> outcome;
  // The call blocks until the clock moves, so it runs on its own thread while the test advances
  // time. The outcome is read only after the join, which makes the unlocked access sound.
  std::thread caller([&] { outcome.emplace(awaited_transact(*conn)); });
  // The pause is the whole 100 ms, not less.
  m.clock->wait_for_timers(1);
  // The wait above matters: advancing before the pause has set its timer would use up the time
  // early and leave the pause ending later than counted. At 99 ms the timer must still be pending
  // and only the first attempt made.
  m.clock->advance(99ms);
  EXPECT_EQ(m.clock->pending_timers(), 1u);
  EXPECT_EQ(t.server.calls(paths::kTransact).size(), 1u);
  m.clock->advance(1ms);
  // 300 pauses reach the deadline; the attempt made there is the last.
  for (int i = 1; i < 300; ++i) {
    m.clock->wait_for_timers(1);
    m.clock->advance(100ms);
  }
  // Nothing advances the clock any more, so the join returns only if the attempt made at the
  // deadline is not followed by another pause.
  caller.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().grpc_status().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(outcome->error().grpc_status().error_message(), "failed to connect");
  // The first attempt plus one after each of the 300 pauses.
  EXPECT_EQ(t.server.calls(paths::kTransact).size(), 301u);
  EXPECT_EQ(m.clock->pending_timers(), 0u);
}

TEST(TransactTest, AnswersOnlyOnceItsReportIsAppliedLocally) {
  ScriptedServer server;
  // Unlike in Transactor, the feed starts empty, so the connection stays at basis 0 while the
  // Transact reply already names basis 1.
  server.set_standing(paths::kSubscribe, Script().send(handshake(0)).follow(server.feed(), true));
  server.enqueue(paths::kTransact, Script().send(msg::transact_response(0, 1, 1000, tempids_a5())));
  auto conn = run_to_end(Connection::async_connect(config_for({http(server)}), tolvek_runtime::Env()));
  ASSERT_TRUE(conn.ok()) << conn.error();

  std::atomic<bool> pushed{false};
  std::thread late([&] {
    std::this_thread::sleep_for(500ms);
    // Set before the push. The other way round, the answer could arrive between the two steps and
    // fail the check although it had waited correctly.
    pushed = true;
    server.feed()->push(report(1));
  });
  auto outcome = awaited_transact(**conn);
  // This has to be an EXPECT: an ASSERT would return before the join, and destroying a thread that
  // is still joinable terminates the process.
  EXPECT_TRUE(pushed.load()) << "answered before the report arrived";
  late.join();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->db.basis_t(), 1u);
}

// The answer waits for the transactor's basis, then a failed Sync call is
// the error.
TEST(SyncTest, WaitsForTheTransactorsBasisAndFailsWithTheSyncStatus) {
  ScriptedServer server;
  server.set_standing(paths::kSubscribe, Script().send(handshake(0)).follow(server.feed(), true));
  // The two replies are used in call order: the first sync is told basis 2, and the second gets
  // the failure.
  server.enqueue(paths::kSync, Script().send(msg::sync_response(2)));
  server.enqueue(paths::kSync, Script().finish(grpc::StatusCode::UNAVAILABLE, "down"));
  auto conn = run_to_end(Connection::async_connect(config_for({http(server)}), tolvek_runtime::Env()));
  ASSERT_TRUE(conn.ok()) << conn.error();
  const Connection::Ptr c = *conn;
  auto sync = [c] { return awaited_sync(*c); };

  // Report 1 moves the connection forward but not far enough, so the sync below must hold out for
  // basis 2 and not just for any new report.
  server.feed()->push(report(1));
  auto pending = std::async(std::launch::async, sync);
  // The sync runs on another thread so that this one can see it still waiting, and can then push
  // the report that releases it.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "answered before basis 2";
  server.feed()->push(report(2));
  auto db = pending.get();
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(db->basis_t(), 2u);
  tolvek_protocol::pb::SyncRequest request;
  request.ParseFromString(server.calls(paths::kSync).at(0).request);
  EXPECT_EQ(request.database(), "db");
  EXPECT_EQ(request.min_t(), 0u);

  auto failed = sync();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().grpc_status().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.error().grpc_status().error_message(), "down");
}

TEST(TransactTest, SchemaAndDataFromTheToyTransactorAreQueryableLocally) {
  tolvek_test::ToyTransactor toy(tolvek_test::ToyConfig{});
  // Requests go to the toy transactor's own handlers instead of scripted replies, so the reports
  // and tempids here result from the forms actually sent.
  ScriptedServer server({}, toy.handlers());
  auto conn = run_to_end(Connection::async_connect(config_for({http(server)}), tolvek_runtime::Env()));
  ASSERT_TRUE(conn.ok()) << conn.error();

  // The schema goes in first, as its own transaction, because the people forms use the attributes
  // it defines.
  Edn schema_tx = schema_forms();
  auto schema = run_to_end(
      (*conn)->async_transact(std::vector<Edn>(schema_tx.items().begin(), schema_tx.items().end())));
  ASSERT_TRUE(schema.ok()) << schema.error();
  auto people = people_forms("x");
  auto data =
      run_to_end((*conn)->async_transact(std::vector<Edn>(people.items().begin(), people.items().end())));
  ASSERT_TRUE(data.ok()) << data.error();
  // Nothing else is transacted in between, so the second transaction starts from exactly the basis
  // the first one produced.
  EXPECT_EQ(data->basis_before, schema->basis_t);
  EXPECT_EQ(data->tempids.size(), 2u);
  EXPECT_EQ(data->db.basis_t(), data->basis_t);

  // [:find ?n :where [?e :person/name ?n]]
  Edn query = Edn::Vector({Edn::keyword("find"), Edn::Symbol("?n"), Edn::keyword("where"),
                           Edn::Vector({Edn::Symbol("?e"), Edn::keyword("person/name"), Edn::Symbol("?n")})});
  auto parsed = tolvek_query::ast::parse_query(query);
  ASSERT_TRUE(parsed.ok());
  // Taken from the connection rather than from the outcome. The transact has returned, so its
  // report is already applied and this database includes both people.
  tolvek_db::Db db = (*conn)->db();
  std::vector<tolvek_query::QInput> inputs{tolvek_query::QInput::Db(db)};
  auto result = tolvek_query::run(*parsed, inputs, {});
  ASSERT_TRUE(result.ok());
  // The query finds one variable, so each row holds a single name. The "x" passed to people_forms
  // shows up at the end of both.
  EXPECT_EQ(result->result.display(), "[[\"Ann x\"] [\"Bob x\"]]");
}

}  // namespace
}  // namespace tolvek_peer::testing
