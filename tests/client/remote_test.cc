// The remote peer and backend against the scripted peer server: the view
// each read sends, query chunk assembly, datoms rendering, stats, transact
// and its tempids, and connect failures. Each call is run to its end on the
// runtime from the test's thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/remote/remote_peer.h"
#include "client/remote/render.h"
#include "common/run_to_end.h"
#include "runtime/async_runtime.h"
#include "tests/support/messages.h"
#include "tests/support/payload_writer.h"
#include "tests/support/scripted_server.h"

namespace tolvek_client_test {
namespace {

using tolvek_client::ClientError;
using tolvek_client::ClientView;
using tolvek_client::RemotePeer;
using tolvek_core::EntityId;
using tolvek_core::Value;
using tolvek_edn::Edn;
using tolvek_test::run_to_end;
using tolvek_test::Script;
using tolvek_test::ScriptedServer;
namespace msg = tolvek_test::msg;
namespace paths = tolvek_test::paths;

// Gives two lowercase digits for each byte with no separators, so expected requests can be written
// as plain literals. The loop variable is unsigned char because a plain char can be negative for
// bytes from 0x80 up, and the shift would then index before the digit table. For example, byte
// 0xac gives 10 and 12, so "ac".
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

std::string edn(const Edn& value) { return tolvek_test::edn_payload(value); }
Edn vec(std::vector<Edn> v) { return Edn::Vector(std::move(v)); }

// Returns the result unchecked so that the connect failure tests can inspect the error, while the
// fixture unwraps it. The last argument is left empty, so no TLS settings are passed.
tolvek_client::ClientResult<RemotePeer> connect(const std::string& endpoint,
                                                std::optional<std::string> token) {
  return run_to_end(RemotePeer::async_connect(endpoint, "db", std::move(token), std::nullopt));
}

// A client database whose reads are run to their end, one at a time.
class AwaitedDb {
 public:
  explicit AwaitedDb(tolvek_client::Db db) : db_(std::move(db)) {}

  tolvek_client::ClientResult<tolvek_client::QueryResult> query_edn_with_fuel(
      Edn query, std::vector<Edn> inputs, std::optional<uint64_t> fuel) const {
    // Blocks the test's thread until the read has ended, so a test can look at the server's
    // recorded calls straight after it. The query and inputs are taken by value and moved on,
    // which lets a caller reuse its own copy for several reads.
    return run_to_end(db_.async_query_edn_with_fuel(std::move(query), std::move(inputs), fuel));
  }
  tolvek_client::ClientResult<Edn> pull_edn(Edn pattern, Edn entity) const {
    return run_to_end(db_.async_pull_edn(std::move(pattern), std::move(entity)));
  }
  tolvek_client::ClientResult<std::vector<tolvek_client::DatomRow>> datoms(uint8_t index,
                                                                           std::vector<Edn> components,
                                                                           uint64_t limit) const {
    return run_to_end(db_.async_datoms(index, std::move(components), limit));
  }
  tolvek_client::ClientResult<tolvek_client::DbStats> stats() const { return run_to_end(db_.async_stats()); }

 private:
  tolvek_client::Db db_;
};

// The peer's operations, run to their end.
class AwaitedPeer {
 public:
  explicit AwaitedPeer(const RemotePeer& peer) : peer_(peer) {}

  tolvek_client::ClientResult<tolvek_client::TransactReport> transact(std::vector<Edn> forms) {
    return run_to_end(peer_.async_transact(std::move(forms)));
  }
  tolvek_client::ClientResult<tolvek_client::Db> db() { return run_to_end(peer_.async_db()); }
  tolvek_client::ClientResult<tolvek_client::Db> sync() { return run_to_end(peer_.async_sync()); }
  std::string_view db_name() const { return peer_.db_name(); }
  const std::shared_ptr<const tolvek_client::RemoteDbBackend>& backend() const { return peer_.backend(); }

 private:
  // Held by reference, so the RemotePeer must outlive this wrapper. The fixture makes a new
  // wrapper for each use over the peer it owns.
  const RemotePeer& peer_;
};

// Connects one peer to a scripted server of its own for each test, with the token "tok". A test
// queues the server's answers first, then makes calls through db() or peer(), and last reads back
// what the server recorded.
class RemoteTest : public ::testing::Test {
 protected:
  RemoteTest() {
    auto peer = connect("http://127.0.0.1:" + std::to_string(server_.server().port()), std::string("tok"));
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and so
    // does not compile in a constructor.
    EXPECT_TRUE(peer.ok()) << peer.error();
    peer_ = std::make_unique<RemotePeer>(std::move(peer).value());
  }

  // Every call asks the peer for a database again and applies the view to it, so a view used in
  // one read does not carry over into the next.
  AwaitedDb db(ClientView view = ClientView::current()) {
    return AwaitedDb(peer().db().value().with_view(view));
  }
  AwaitedPeer peer() { return AwaitedPeer(*peer_); }

  // Declared before peer_, so it is built first, when the constructor needs its port, and
  // destroyed last, after the peer that is connected to it.
  ScriptedServer server_;
  std::unique_ptr<RemotePeer> peer_;
};

TEST_F(RemoteTest, EveryReadSendsTheViewAsADbViewSpec) {
  // A standing script answers each of the loop's calls, where an enqueued script serves a single
  // call.
  server_.set_standing(paths::kDbStats, Script().send(msg::db_stats(0, 0, 0, 0)));
  // DbStatsRequest { db: DbViewSpec { database: "db", <view member> } }.
  struct Case {
    ClientView view;
    const char* request;
  };
  // The bytes are compared whole, so an extra or missing field fails the case. as_of(0) must
  // differ from current(): its zero is still written after the database name, or the server could
  // not tell the two views apart.
  const std::vector<Case> cases = {
      {ClientView::current(), "0a040a026462"},
      {ClientView::as_of(0), "0a060a0264621000"},
      {ClientView::as_of(300), "0a070a02646210ac02"},
      {ClientView::since(5), "0a060a0264621805"},
      {ClientView::history(), "0a060a0264622001"},
      {ClientView::as_of_instant(-1), "0a0f0a02646228ffffffffffffffffff01"},
      {ClientView::since_instant(1000), "0a070a02646230e807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view.debug());
    // Drops the calls of earlier cases, so the count of one and calls[0] below belong to this case
    // alone.
    server_.server().clear_calls();
    ASSERT_TRUE(db(c.view).stats().ok());
    auto calls = server_.calls(paths::kDbStats);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(hex(calls[0].request), c.request);
    // Comparing the whole vector also checks that the header is sent exactly once. The token is
    // the one the fixture connected with.
    EXPECT_EQ(calls[0].authorization, std::vector<std::string>{"Bearer tok"});
  }
}

// The three scripts are used up in order by the three stats() calls below, so the two orders must
// match. The second answer is a message with no field set, which reads as all zeros and is not an
// error. The third shows that a gRPC status reaches the caller with its code intact.
TEST_F(RemoteTest, StatsCopyTheAnswer) {
  server_.enqueue(paths::kDbStats, Script().send(msg::db_stats(7, 100, 20, 5)));
  server_.enqueue(paths::kDbStats, Script().send(msg::bytes(tolvek::v1::DbStatsResponse())));
  server_.enqueue(paths::kDbStats, Script().finish(grpc::StatusCode::NOT_FOUND, "no such database"));
  auto full = db().stats();
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (tolvek_client::DbStats{7, 100, 20, 5}));
  auto empty = db().stats();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (tolvek_client::DbStats{0, 0, 0, 0}));
  auto failed = db().stats();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ClientError::Kind::Status);
  EXPECT_EQ(failed.error().grpc_status().error_code(), grpc::StatusCode::NOT_FOUND);
}

// Checks how a stream of chunks becomes one result. The first chunk settles the shape, and for a
// scalar also the value, so the second scalar chunk's 7 is dropped. Collection chunks are joined
// even after one marked as last: [1 2] and then [3] give [1 2 3]. A stream without chunks is an
// empty relation, while a chunk with an empty payload is a decoding error.
TEST_F(RemoteTest, QueryChunkAssembly) {
  struct Case {
    const char* name;
    Script script;
    std::string want;  // "<shape>:<edn>" or "err:<kind>:<text>"
  };
  // The wire number is not the shape reported: wire 4 gives shape 3, wire 2 gives shape 1, and
  // numbers such as 7 or -1 fall back to shape 0. In the case of the later chunk that is not a
  // vector, its wire number 4 does not make the result a scalar; the value 7 simply cannot be
  // joined to [1].
  const std::vector<Case> cases = {
      {"no chunk", Script(), "0:[]"},
      {"scalar first chunk alone",
       Script()
           .send(msg::query_chunk(4, edn(Edn::Long(42)), true))
           .send(msg::query_chunk(4, edn(Edn::Long(7)), true)),
       "3:42"},
      {"tuple", Script().send(msg::query_chunk(3, edn(vec({Edn::Long(1), Edn::Str("a")})), true)),
       "2:[1 \"a\"]"},
      {"collection concatenated past last",
       Script()
           .send(msg::query_chunk(2, edn(vec({Edn::Long(1), Edn::Long(2)})), true))
           .send(msg::query_chunk(2, edn(vec({Edn::Long(3)})), false)),
       "1:[1 2 3]"},
      {"unknown shape is a relation",
       Script().send(msg::query_chunk(7, edn(vec({vec({Edn::Long(1)})})), false)), "0:[[1]]"},
      {"negative shape", Script().send(msg::query_chunk(-1, edn(vec({})), false)), "0:[]"},
      {"later chunk not a vector",
       Script()
           .send(msg::query_chunk(2, edn(vec({Edn::Long(1)})), false))
           .send(msg::query_chunk(4, edn(Edn::Long(7)), true)),
       "err:5:bad result chunk 7"},
      {"empty rows", Script().send(msg::query_chunk(1, "", true)), "err:5:truncated wire payload"},
      {"stream error",
       Script().send(msg::query_chunk(1, edn(vec({})), false)).finish(grpc::StatusCode::INTERNAL, "boom"),
       "err:2:"},
  };
  const Edn query = vec({Edn::keyword("find"), Edn::Symbol("?e")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(paths::kQuery, c.script);
    auto r = db().query_edn_with_fuel(query, {}, std::nullopt);
    // Folds success and failure into one string, so that a single comparison covers both. The
    // error kind is printed as its enum number, so reordering ClientError::Kind changes the
    // expected strings. The text of a status error is left out, which is why the stream error case
    // expects just "err:2:" although a good chunk came before the failure.
    std::string got = r.ok() ? std::to_string(r->shape) + ":" + r->edn.display()
                             : "err:" + std::to_string(static_cast<int>(r.error().kind())) + ":" +
                                   (r.error().kind() == ClientError::Kind::Status ? "" : r.error().display());
    EXPECT_EQ(got, c.want);
  }
}

// Sends three queries that differ in view, args and fuel, then parses what the server received.
// The recorded calls are in sending order, so calls[0] has no fuel, calls[1] has fuel 0 and
// calls[2] has fuel 9.
TEST_F(RemoteTest, QueryRequestCarriesOneViewTheArgsAndTheFuel) {
  server_.set_standing(paths::kQuery, Script());
  const Edn query = vec({Edn::keyword("find"), Edn::Symbol("?e")});
  ASSERT_TRUE(
      db(ClientView::as_of(3)).query_edn_with_fuel(query, {Edn::Long(1), Edn::Str("x")}, std::nullopt).ok());
  ASSERT_TRUE(db().query_edn_with_fuel(query, {}, uint64_t{0}).ok());
  ASSERT_TRUE(db().query_edn_with_fuel(query, {}, uint64_t{9}).ok());
  auto calls = server_.calls(paths::kQuery);
  ASSERT_EQ(calls.size(), 3u);
  tolvek::v1::QueryRequest first, zero, nine;
  ASSERT_TRUE(first.ParseFromString(calls[0].request));
  ASSERT_TRUE(zero.ParseFromString(calls[1].request));
  ASSERT_TRUE(nine.ParseFromString(calls[2].request));
  // The request can name several databases; a query made through one client database must name
  // just that one, along with its view.
  ASSERT_EQ(first.dbs_size(), 1);
  EXPECT_EQ(first.dbs(0).database(), "db");
  EXPECT_EQ(first.dbs(0).as_of(), 3u);
  EXPECT_EQ(first.query(), edn(query));
  EXPECT_EQ(first.args(), edn(vec({Edn::Long(1), Edn::Str("x")})));
  // No fuel and fuel 0 look alike: field 4 is left off the wire.
  // The args payload (field 3) is the last field of both.
  EXPECT_TRUE(calls[0].request.ends_with(edn(vec({Edn::Long(1), Edn::Str("x")}))));
  // Parsing alone cannot show that fuel was omitted, since an absent field also reads as 0. That
  // the bytes end with the args payload proves nothing was written after it.
  EXPECT_TRUE(calls[1].request.ends_with(edn(vec({}))));
  EXPECT_EQ(zero.fuel(), 0u);
  // The last two bytes are the fuel field: the tag for field 4 as a varint is 4 << 3 = 0x20,
  // followed by the value 9. Each byte is two hex digits, hence the last four characters.
  EXPECT_EQ(hex(calls[2].request).substr(hex(calls[2].request).size() - 4), "2009");
  EXPECT_EQ(nine.fuel(), 9u);
}

// Pins the printed form of each value type. EDN integers are signed 64-bit, so an entity or class
// id above that range is shown as the largest one: 1 << 63 prints as 9223372036854775807. A UUID
// is 32 hex digits without dashes, and an instant is its raw number.
TEST(RemoteRender, ValueRendering) {
  tolvek_core::KeywordInterner interner;
  const uint64_t kw_id = interner.intern(tolvek_core::Keyword("a", "b"));
  const uint8_t raw[] = {0x0a, 0xff};
  // Builds a sealed value from just its class and type, the two parts that appear in the redacted
  // form. The epoch is set but must not show up in the output.
  auto sealed = [](uint64_t cls, tolvek_core::ValueType type) {
    tolvek_core::Sealed s;
    s.class_ = EntityId(cls);
    s.epoch = 1;
    s.vtype = type;
    return Value::Sealed(s);
  };
  struct Case {
    Value value;
    const char* want;
  };
  // kw_id + 1 was never interned, so it stands for a keyword id the interner does not know; it
  // renders as nil instead of failing.
  const std::vector<Case> cases = {
      {Value::Bool(true), "true"},
      {Value::Long(-5), "-5"},
      {Value::Double(1.5), "1.5"},
      {Value::Instant(-7), "#inst -7"},
      {Value::Uuid(1), "#uuid \"00000000000000000000000000000001\""},
      {Value::Uuid(~tolvek_core::Uuid128{0}), "#uuid \"ffffffffffffffffffffffffffffffff\""},
      {Value::Keyword(kw_id), ":a/b"},
      {Value::Keyword(kw_id + 1), "nil"},
      {Value::Str("s"), "\"s\""},
      {Value::Bytes(tolvek_core::SharedBytes::copy_of(std::span<const uint8_t>(raw))), "#bytes \"0aff\""},
      {Value::Bytes(tolvek_core::SharedBytes()), "#bytes \"\""},
      {Value::Ref(EntityId(5)), "5"},
      {Value::Ref(EntityId(uint64_t{1} << 63)), "9223372036854775807"},
      {sealed(17, tolvek_core::ValueType::Str), "#tolvek/redacted {:class 17, :type :db.type/string}"},
      {sealed(~uint64_t{0}, tolvek_core::ValueType::Ref),
       "#tolvek/redacted {:class 9223372036854775807, :type :db.type/ref}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(tolvek_client::remote::render_value(c.value, interner).display(), c.want);
  }
}

// Datoms that share a string buffer, or name one keyword, render to values
// that share it too: a reply naming one long text on every datom holds it
// once.
TEST(RemoteRender, RenderedValuesShareTheirTexts) {
  tolvek_core::KeywordInterner interner;
  const std::string long_text(4096, 'k');
  const uint64_t kw_id = interner.intern(tolvek_core::Keyword("a", long_text));
  const Value str = Value::Str(long_text);
  // One renderer serves all four calls, because the keyword check below compares results across
  // two separate calls to it.
  tolvek_client::remote::ValueRenderer renderer(interner);
  const Edn s1 = renderer.render(str);
  const Edn s2 = renderer.render(str);
  EXPECT_EQ(s1.text(), long_text);
  // Compares buffers and not just text: both renderings must point at the input value's own
  // buffer, so a copy with equal contents would fail here.
  EXPECT_TRUE(s1.shared_text().same_buffer(str.buffer()));
  EXPECT_TRUE(s2.shared_text().same_buffer(str.buffer()));
  const Edn k1 = renderer.render(Value::Keyword(kw_id));
  const Edn k2 = renderer.render(Value::Keyword(kw_id));
  EXPECT_EQ(k1.keyword_value().name, long_text);
  // Equal addresses mean that both results refer to one keyword object, which comparing the names
  // could not show.
  EXPECT_EQ(&k1.keyword_value(), &k2.keyword_value());
}

// Covers three replies in turn: two chunks with rows, a stream with no chunk, and a chunk with an
// empty payload. The first gives all its rows in order even though both chunks are marked as last,
// the second is an empty success, and the third is a decoding error.
TEST_F(RemoteTest, DatomsDecodeEveryChunkIntoOneInterner) {
  tolvek_core::KeywordInterner names;
  const uint64_t kw = names.intern(tolvek_core::Keyword("color", "red"));
  const EntityId tx = EntityId::tx_entity(4);
  // The same keyword is used in both chunks, so the rows show that its id resolves to color/red in
  // the second chunk as well as in the first.
  const std::vector<tolvek_core::Datom> first = {{EntityId(10), EntityId(70), Value::Keyword(kw), tx, true}};
  const std::vector<tolvek_core::Datom> second = {{EntityId(11), EntityId(70), Value::Keyword(kw), tx, false},
                                                  {EntityId(12), EntityId(71), Value::Long(3), tx, true}};
  server_.enqueue(paths::kDatoms,
                  Script()
                      .send(msg::datom_chunk(tolvek_test::datoms_payload(first, names), true))
                      .send(msg::datom_chunk(tolvek_test::datoms_payload(second, names), true)));
  auto rows = db(ClientView::history()).datoms(tolvek_client::kAvet, {Edn::keyword("color")}, 0);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0],
            (tolvek_client::DatomRow{EntityId(10), EntityId(70), Edn::keyword("color/red"), tx.raw(), true}));
  EXPECT_EQ((*rows)[1], (tolvek_client::DatomRow{EntityId(11), EntityId(70), Edn::keyword("color/red"),
                                                 tx.raw(), false}));
  EXPECT_EQ((*rows)[2].v, Edn::Long(3));

  tolvek::v1::DatomsRequest sent;
  // The server keeps every call it has seen, so this test's first request is at 0 and its second
  // at 1.
  ASSERT_TRUE(sent.ParseFromString(server_.calls(paths::kDatoms).at(0).request));
  EXPECT_EQ(sent.index(), "avet");
  EXPECT_TRUE(sent.db().history());
  EXPECT_EQ(sent.components(), edn(vec({Edn::keyword("color")})));
  EXPECT_EQ(sent.limit(), 0u);

  server_.enqueue(paths::kDatoms, Script());
  auto none = db().datoms(tolvek_client::kVaet, {}, 5);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Reusing the message is fine because ParseFromString clears it first, so no history flag or
  // component is left from the first request.
  ASSERT_TRUE(sent.ParseFromString(server_.calls(paths::kDatoms).at(1).request));
  EXPECT_EQ(sent.index(), "vaet");
  EXPECT_EQ(sent.limit(), 5u);

  server_.enqueue(paths::kDatoms, Script().send(msg::datom_chunk("", true)));
  auto bad = db().datoms(0, {}, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ClientError::Kind::Codec);
  EXPECT_EQ(bad.error().display(), "truncated wire payload");
}

// Rows are only shown, never indexed: a transaction entity too large for an
// index key still comes back as it was sent.
TEST_F(RemoteTest, DatomsKeepAnyTransactionEntity) {
  tolvek_core::KeywordInterner names;
  // The smallest value with the top bit set and the largest 64-bit value. Neither fits a signed
  // 64-bit integer, so a row that passed its transaction through one would change it.
  const std::vector<uint64_t> txs = {uint64_t{1} << 63, ~uint64_t{0}};
  std::vector<tolvek_core::Datom> sent;
  for (uint64_t tx : txs) sent.push_back({EntityId(10), EntityId(70), Value::Long(1), EntityId(tx), true});
  server_.enqueue(paths::kDatoms,
                  Script().send(msg::datom_chunk(tolvek_test::datoms_payload(sent, names), true)));
  auto rows = db().datoms(tolvek_client::kEavt, {}, 0);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), txs.size());
  // The transaction is compared as a raw unsigned number. It is not capped as an entity reference
  // is when rendered as a value, so 1 << 63 must come back as exactly that.
  for (std::size_t i = 0; i < txs.size(); ++i)
    EXPECT_EQ((*rows)[i], (tolvek_client::DatomRow{EntityId(10), EntityId(70), Edn::Long(1), txs[i], true}));
}

// The three queued replies are taken in order by the three pulls: a value, an empty payload and a
// status. An empty payload is a decoding error and does not stand for nil, so a caller can tell a
// broken reply from an entity with nothing to show.
TEST_F(RemoteTest, Pull) {
  server_.enqueue(paths::kPull, Script().send(msg::pull_response(edn(Edn::Long(5)))));
  server_.enqueue(paths::kPull, Script().send(msg::pull_response("")));
  server_.enqueue(paths::kPull, Script().finish(grpc::StatusCode::INVALID_ARGUMENT, "bad pattern"));
  auto ok = db(ClientView::since(2)).pull_edn(vec({Edn::Symbol("*")}), Edn::Long(1));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, Edn::Long(5));
  tolvek::v1::PullRequest sent;
  ASSERT_TRUE(sent.ParseFromString(server_.calls(paths::kPull).at(0).request));
  EXPECT_EQ(sent.db().since(), 2u);
  EXPECT_EQ(sent.pattern(), edn(vec({Edn::Symbol("*")})));
  EXPECT_EQ(sent.entity(), edn(Edn::Long(1)));
  auto empty = db().pull_edn(Edn::Nil(), Edn::Long(1));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), ClientError::Kind::Codec);
  EXPECT_EQ(empty.error().display(), "truncated wire payload");
  EXPECT_EQ(db().pull_edn(Edn::Nil(), Edn::Long(1)).error().kind(), ClientError::Kind::Status);
}

// Keys can be any EDN value, not just strings; the keyword key case and the db/id forms below
// depend on that.
Edn str_map(std::vector<std::pair<Edn, Edn>> pairs) { return Edn::Map(std::move(pairs)); }

// Sends the same form each time and varies only the tempids payload in the reply. Keys must be
// strings and values integers that are not negative. A single bad entry fails the whole call,
// although the reply also carries valid basis numbers.
TEST_F(RemoteTest, TransactTempids) {
  struct Case {
    const char* name;
    std::string tempids;
    std::string want;  // "a=1,b=2" or "err:<text>"
  };
  const std::vector<Case> cases = {
      {"empty map", edn(str_map({})), ""},
      {"two entries", edn(str_map({{Edn::Str("a"), Edn::Long(1)}, {Edn::Str("b"), Edn::Long(2)}})),
       "a=1,b=2,"},
      {"later entry wins", edn(str_map({{Edn::Str("a"), Edn::Long(1)}, {Edn::Str("a"), Edn::Long(9)}})),
       "a=9,"},
      {"negative id", edn(str_map({{Edn::Str("a"), Edn::Long(-1)}})), "err:bad entity id"},
      {"text value", edn(str_map({{Edn::Str("a"), Edn::Str("x")}})), "err:bad tempid entry"},
      {"keyword key", edn(str_map({{Edn::keyword("a"), Edn::Long(1)}})), "err:bad tempid entry"},
      {"not a map", edn(vec({Edn::Long(1)})), "err:tempids must be a map"},
      {"empty payload", "", "err:truncated wire payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.enqueue(paths::kPeerTransact, Script().send(msg::transact_response(41, 42, 1700, c.tempids)));
    auto r = peer().transact({str_map({{Edn::keyword("db/id"), Edn::Str("a")}})});
    std::string got;
    if (r.ok()) {
      // Every entry is followed by a comma, the last one too, so two entries read "a=1,b=2," and
      // an empty map gives an empty string.
      for (const auto& [k, v] : r->tempids) got += k + "=" + v.display() + ",";
      EXPECT_EQ(r->basis_before, 41u);
      EXPECT_EQ(r->basis_t, 42u);
      EXPECT_EQ(r->tx_instant, 1700);
      // The database after the transaction is fixed at the new basis, 42, and is not the current
      // view, so later transactions do not change what it reads. It shares the peer's backend, as
      // the next check shows.
      EXPECT_EQ(r->db_after.view(), ClientView::as_of(42));
      EXPECT_EQ(r->db_after.backend().get(), peer_->backend().get());
    } else {
      got = "err:" + r.error().display();
      // A payload that cannot be decoded is a Codec error, while one that decodes to the wrong
      // content is a Protocol error. Only the last case has no bytes at all; the empty map case
      // has a payload and succeeds.
      EXPECT_EQ(r.error().kind(), c.tempids.empty() ? ClientError::Kind::Codec : ClientError::Kind::Protocol);
    }
    EXPECT_EQ(got, c.want);
  }
  // TransactRequest { database: "db", wire_version: 3, tx_data: [forms] }, no at_t.
  const auto calls = server_.calls(paths::kPeerTransact);
  ASSERT_EQ(calls.size(), cases.size());
  const std::string tx_data = edn(vec({str_map({{Edn::keyword("db/id"), Edn::Str("a")}})}));
  // "db" is a separate literal because a hex escape takes in every hex digit after it: written as
  // one, "\x02db" would be a single escape. The length is written as one byte, which is a correct
  // varint only while tx_data is shorter than 128 bytes, so a longer form here needs a proper
  // length encoding.
  std::string want =
      std::string("\x0a\x02") + "db" + "\x10\x03" + "\x1a" + static_cast<char>(tx_data.size()) + tx_data;
  EXPECT_EQ(hex(calls[0].request), hex(want));
}

// UNAVAILABLE is the status clients commonly retry, so it is the one that would expose a retry.
// Sending a transaction again could apply it twice if the first attempt had gone through.
TEST_F(RemoteTest, TransactIsNeverRetriedAndSyncSendsNothing) {
  server_.enqueue(paths::kPeerTransact, Script().finish(grpc::StatusCode::UNAVAILABLE, "busy"));
  auto r = peer().transact({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Status);
  EXPECT_EQ(server_.calls(paths::kPeerTransact).size(), 1u);
  auto synced = peer().sync();
  ASSERT_TRUE(synced.ok());
  EXPECT_EQ(synced->view(), ClientView::current());
  EXPECT_EQ(synced->backend().get(), peer_->backend().get());
  EXPECT_EQ(peer().db_name(), "db");
  // Counts calls on all paths, so the lone transact is the only request seen: neither connecting
  // nor sync() adds one.
  EXPECT_TRUE(server_.server().calls().size() == 1u);
}

// An endpoint that cannot be parsed is reported as a Protocol error, which sets it apart from the
// Transport error of a server that cannot be reached. The rfind from position 0 tests that the
// message starts with the prefix, leaving the rest of the text free.
TEST(RemoteConnect, BadEndpointsFailBeforeConnecting) {
  for (const char* endpoint : {"http://a b:1", ""}) {
    SCOPED_TRACE(endpoint);
    auto r = connect(endpoint, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Protocol);
    EXPECT_EQ(r.error().display().rfind("bad endpoint: ", 0), 0u) << r.error();
  }
}

TEST(RemoteConnect, RefusedConnectionIsATransportError) {
  int port;
  {
    // The server lives only for this block. Once it is destroyed its port has no listener, which
    // gives an address that was valid a moment ago and now refuses connections. The port is
    // declared outside so that it survives the block.
    ScriptedServer gone;
    port = gone.server().port();
  }
  auto r = connect("http://127.0.0.1:" + std::to_string(port), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Transport);
}

}  // namespace
}  // namespace tolvek_client_test
