// The scripted servers through a real gRPC client: what each script step
// puts on the wire, what every call records, and a clean stop with calls in
// flight.
#include "tests/support/scripted_server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "protocol/tolvek.grpc.pb.h"
#include "tests/support/messages.h"

namespace tolvek_test {
namespace {

using namespace std::chrono_literals;
using grpc::StatusCode;
using tolvek::v1::SubscribeItem;

// Three stubs over one plaintext channel. The channel is declared first because members are
// initialized in declaration order and the stubs are built from it.
struct Client {
  explicit Client(const std::string& endpoint)
      : channel(grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials())),
        transactor(tolvek::v1::Transactor::NewStub(channel)),
        catalog(tolvek::v1::Catalog::NewStub(channel)),
        peer(tolvek::v1::PeerServer::NewStub(channel)) {}
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<tolvek::v1::Transactor::Stub> transactor;
  std::unique_ptr<tolvek::v1::Catalog::Stub> catalog;
  std::unique_ptr<tolvek::v1::PeerServer::Stub> peer;
};

struct StreamResult {
  std::vector<SubscribeItem> items;
  grpc::Status status;
};

// Runs one Subscribe call to its end and blocks until then, so a script that hangs or follows a
// feed needs a cancel, a deadline or a server stop to let it return. A caller passes its own
// context to set such a limit; otherwise a fresh one is used, since a ClientContext serves a
// single call.
StreamResult subscribe(Client& c, uint64_t basis = 0, grpc::ClientContext* ctx = nullptr) {
  grpc::ClientContext own;
  if (!ctx) ctx = &own;
  tolvek::v1::SubscribeRequest req;
  req.set_database("db");
  req.set_wire_version(3);
  req.set_basis_t(basis);
  auto reader = c.transactor->Subscribe(ctx, req);
  StreamResult r;
  SubscribeItem item;
  while (reader->Read(&item)) r.items.push_back(item);
  // Finish comes after Read has returned false. Items that arrived before a failure stay in the
  // result beside the failing status.
  r.status = reader->Finish();
  return r;
}

TEST(ScriptedServerTest, UnaryAnswerAndRecordedRequest) {
  ScriptedServer server;
  server.enqueue(paths::kSync, Script().send(msg::sync_response(42)));
  Client c(server.endpoint());
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer t0k");
  tolvek::v1::SyncRequest req;
  req.set_database("db");
  tolvek::v1::SyncResponse resp;
  ASSERT_TRUE(c.transactor->Sync(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.basis_t(), 42u);

  const auto calls = server.calls(paths::kSync);
  ASSERT_EQ(calls.size(), 1u);
  // The raw protobuf bytes: 0x0a is the tag of field 1 with a length prefix, 0x02 the length, then
  // the two letters, four bytes in all. The literal is split because d and b are hex digits and
  // would otherwise be read as part of the \x02 escape.
  EXPECT_EQ(calls[0].request, std::string("\x0a\x02"
                                          "db",
                                          4));
  EXPECT_EQ(calls[0].authorization, std::vector<std::string>{"Bearer t0k"});
}

TEST(ScriptedServerTest, CallWithoutTokenRecordsNoAuthorization) {
  ScriptedServer server;
  server.set_standing(paths::kSync, Script().send(msg::sync_response(1)));
  Client c(server.endpoint());
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext ctx;
    tolvek::v1::SyncResponse resp;
    ASSERT_TRUE(c.transactor->Sync(&ctx, {}, &resp).ok());
  }
  const auto calls = server.calls(paths::kSync);
  ASSERT_EQ(calls.size(), 2u);  // the standing script serves every call
  EXPECT_TRUE(calls[0].authorization.empty());
  // A request with no field set serializes to zero bytes.
  EXPECT_EQ(calls[0].request, "");
}

TEST(ScriptedServerTest, StatusesReachTheClient) {
  struct Case {
    const char* what;
    Script script;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"scripted error", Script().finish(StatusCode::UNAVAILABLE, "cannot connect"), StatusCode::UNAVAILABLE,
       "cannot connect"},
      {"resource exhausted from the server", Script().finish(StatusCode::RESOURCE_EXHAUSTED, "fuel"),
       StatusCode::RESOURCE_EXHAUSTED, "fuel"},
      {"unimplemented from the server", Script().finish(StatusCode::UNIMPLEMENTED, "nope"),
       StatusCode::UNIMPLEMENTED, "nope"},
      // gRPC's own client reports a unary call ended OK without a message as
      // UNIMPLEMENTED; the server really sends none.
      {"OK without a message", Script(), StatusCode::UNIMPLEMENTED, ""},
  };
  ScriptedServer server;
  Client c(server.endpoint());
  for (const auto& cs : cases) {
    // Each round queues one script and its call uses it up, so the cases cannot mix although they
    // share a server and a path.
    server.enqueue(paths::kTransact, cs.script);
    grpc::ClientContext ctx;
    tolvek::v1::TransactResponse resp;
    const auto status = c.transactor->Transact(&ctx, {}, &resp);
    EXPECT_EQ(status.error_code(), cs.code) << cs.what;
    // An empty expected message means the text is not checked; for an OK without a message it
    // comes from gRPC's client, not from the script.
    if (!cs.message.empty()) {
      EXPECT_EQ(status.error_message(), cs.message) << cs.what;
    }
  }
}

TEST(ScriptedServerTest, UnscriptedMethodIsUnimplemented) {
  ScriptedServer server;
  Client c(server.endpoint());
  grpc::ClientContext ctx;
  tolvek::v1::DbStatsResponse resp;
  // With no queued script, no standing one and no fallback for the path, the handler reaches its
  // last resort, which puts the method path in the status message.
  const auto status = c.peer->DbStats(&ctx, {}, &resp);
  EXPECT_EQ(status.error_code(), StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "no script for /tolvek.v1.PeerServer/DbStats");
}

TEST(ScriptedServerTest, StreamSendsItemsThenBreaks) {
  ScriptedServer server;
  server.enqueue(paths::kSubscribe, Script()
                                        .send(msg::handshake(3, 1, "\x00\x00", 500))
                                        .send(msg::empty_item())
                                        .send(msg::tx_report(4, 1000, std::string("\x00", 1)))
                                        .finish(StatusCode::UNAVAILABLE, "broken"));
  Client c(server.endpoint());
  const auto r = subscribe(c, 3);
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].handshake().basis_t(), 3u);
  EXPECT_EQ(r.items[0].handshake().heartbeat_interval_ms(), 500u);
  // An item of zero bytes is still a message: it parses with no member of the oneof set and is
  // delivered, not skipped.
  EXPECT_EQ(r.items[1].item_case(), SubscribeItem::ITEM_NOT_SET);
  EXPECT_EQ(r.items[2].tx_report().t(), 4u);
  EXPECT_EQ(r.status.error_code(), StatusCode::UNAVAILABLE);
  // Eight bytes: field 1 holds the database name, then the tags 0x10 and 0x18 introduce fields 2
  // and 3 as varints, both 3 here, for the wire version and the basis that subscribe() sets.
  EXPECT_EQ(server.calls(paths::kSubscribe)[0].request, std::string("\x0a\x02"
                                                                    "db\x10\x03\x18\x03",
                                                                    8));
}

TEST(ScriptedServerTest, BatchGoesOutInOrderToEveryCall) {
  std::vector<std::string> reports;
  // Numbered from 1 so that a report's t equals its index in the received items, where the
  // handshake takes index 0.
  for (uint64_t t = 1; t <= 2'000; ++t) reports.push_back(msg::tx_report(t, static_cast<int64_t>(t), ""));
  ScriptedServer server;
  // A standing script serves each call with the same batch; an empty batch
  // sends nothing.
  server.set_standing(paths::kSubscribe, Script()
                                             .send(msg::handshake(0, 0, ""))
                                             .send_all(std::move(reports))
                                             .send_all({})
                                             .send(msg::heartbeat(9))
                                             .finish(StatusCode::UNAVAILABLE, "broken"));
  Client c(server.endpoint());
  for (int call = 0; call < 2; ++call) {
    const auto r = subscribe(c);
    // One handshake, 2,000 reports and one heartbeat; the empty batch adds nothing and does not
    // end the script.
    ASSERT_EQ(r.items.size(), 2'002u) << call;
    EXPECT_TRUE(r.items.front().has_handshake());
    for (uint64_t t = 1; t <= 2'000; ++t) ASSERT_EQ(r.items[t].tx_report().t(), t) << call;
    EXPECT_EQ(r.items.back().heartbeat().basis_t(), 9u);
    EXPECT_EQ(r.status.error_code(), StatusCode::UNAVAILABLE);
  }
}

TEST(ScriptedServerTest, CancelledCallStopsItsBatch) {
  // Far more than the transport's windows hold: the server is mid-batch,
  // waiting on the client, when the client gives up.
  std::vector<std::string> reports;
  // 20,000 reports with 1 KiB of payload each, about 20 MB, of which the client reads five before
  // it cancels.
  for (uint64_t t = 1; t <= 20'000; ++t) reports.push_back(msg::tx_report(t, 0, std::string(1'024, 'x')));
  auto server = std::make_unique<ScriptedServer>();
  // The hang keeps the call open even if the whole batch were written, so the stream cannot end
  // with OK before the cancel.
  server->set_standing(paths::kSubscribe, Script().send_all(std::move(reports)).hang());
  Client c(server->endpoint());
  grpc::ClientContext ctx;
  auto reader = c.transactor->Subscribe(&ctx, {});
  SubscribeItem item;
  for (uint64_t t = 1; t <= 5; ++t) {
    ASSERT_TRUE(reader->Read(&item));
    EXPECT_EQ(item.tx_report().t(), t);
  }
  ctx.TryCancel();
  // Drains what had already reached the client, so that Finish is called only after the last Read
  // has failed.
  while (reader->Read(&item)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), StatusCode::CANCELLED);
  const auto start = std::chrono::steady_clock::now();
  // The handler returns only when write_all fails or the hang after it ends, so the time limit on
  // this teardown catches a batch that goes on after the cancel.
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(ScriptedServerTest, OverSizeAndUnparseableItemsFailTheStream) {
  ScriptedServer server;
  // 5 << 20 is 5,242,880 bytes, above the 4,194,304 that a gRPC client accepts by default. The
  // channel keeps that default, so the client itself rejects the message with RESOURCE_EXHAUSTED.
  server.enqueue(paths::kSubscribe, Script().send(msg::tx_report(1, 0, std::string(5 << 20, 'x'))));
  // Queued second, so the second subscribe() gets it. The valid heartbeat behind the bad item must
  // not be delivered either.
  server.enqueue(paths::kSubscribe, Script().send(msg::unparseable()).send(msg::heartbeat(1)));
  Client c(server.endpoint());
  const auto big = subscribe(c);
  EXPECT_TRUE(big.items.empty());
  EXPECT_EQ(big.status.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  // gRPC 1.51's blocking reader stops at the message it cannot parse but
  // then waits for a status it never gets; the deadline ends the wait.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 2s);
  const auto bad = subscribe(c, 0, &ctx);
  EXPECT_TRUE(bad.items.empty());
  EXPECT_FALSE(bad.status.ok());
}

TEST(ScriptedServerTest, PauseDelaysTheAnswer) {
  ScriptedServer server;
  server.enqueue(paths::kSync, Script().pause(300ms).send(msg::sync_response(1)));
  Client c(server.endpoint());
  grpc::ClientContext ctx;
  tolvek::v1::SyncResponse resp;
  // Taken before the call starts, so the measured time includes the whole pause. Only a lower
  // bound is checked, because a slow machine can only lengthen it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.transactor->Sync(&ctx, {}, &resp).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(ScriptedServerTest, FollowersGetPushedItemsAndHeartbeats) {
  ScriptedServer server;
  server.set_standing(paths::kSubscribe,
                      Script()
                          .send(msg::handshake(0, 0, ""))
                          .follow(server.feed(), false, std::pair{100ms, msg::heartbeat(7)}));
  Client c(server.endpoint());
  grpc::ClientContext ctx;
  tolvek::v1::SubscribeRequest req;
  auto reader = c.transactor->Subscribe(&ctx, req);
  SubscribeItem item;
  ASSERT_TRUE(reader->Read(&item));
  EXPECT_TRUE(item.has_handshake());
  // The follow step fixes its start position before it registers as a follower. Once one follower
  // is counted, the report pushed next is therefore at or after that position; pushed earlier, it
  // could be skipped, as this script does not follow from the start.
  ASSERT_TRUE(server.feed()->wait_followers(1, 5s));
  server.feed()->push(msg::tx_report(1, 5, std::string("\x00", 1)));
  do {  // heartbeats may come first on a slow machine
    ASSERT_TRUE(reader->Read(&item));
  } while (item.has_heartbeat());
  EXPECT_EQ(item.tx_report().t(), 1u);
  // Silence brings a heartbeat.
  ASSERT_TRUE(reader->Read(&item));
  // Nothing more is pushed, so the follower's next 100 ms wait expires and the item it sends is
  // the heartbeat.
  EXPECT_EQ(item.heartbeat().basis_t(), 7u);
  // A followed feed has no end of its own, so without the cancel the loop below would read
  // heartbeats for good.
  ctx.TryCancel();
  while (reader->Read(&item)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), StatusCode::CANCELLED);
}

TEST(ScriptedServerTest, StopEndsHangingCallsPromptly) {
  auto server = std::make_unique<ScriptedServer>();
  server->set_standing(paths::kSubscribe, Script().send(msg::handshake(0, 0, "")).hang());
  // The feed stays empty and there is no heartbeat, so this call waits without sending a message.
  server->set_standing(paths::kQuery, Script().follow(server->feed()));
  Client c(server->endpoint());
  // Both calls block until the server stops, so each needs its own thread.
  std::thread sub([&] { subscribe(c); });
  std::thread query([&] {
    grpc::ClientContext ctx;
    auto reader = c.peer->Query(&ctx, {});
    tolvek::v1::QueryResultChunk chunk;
    while (reader->Read(&chunk)) {
    }
    reader->Finish();
  });
  // The stop must meet two calls in flight: the follower count shows that the Query handler is
  // waiting on the feed, and the loop below waits until Subscribe has been recorded.
  ASSERT_TRUE(server->feed()->wait_followers(1, 5s));
  while (server->calls(paths::kSubscribe).empty()) std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Joined only after the stop, which is what ends both streams; joining earlier would wait
  // forever.
  sub.join();
  query.join();
}

TEST(ScriptedServerTest, ListensOnAUnixSocket) {
  // The process id keeps test processes running at the same time from sharing a socket path.
  const auto path =
      std::filesystem::temp_directory_path() / ("tolvek-ts-" + std::to_string(getpid()) + ".sock");
  {
    ScriptedServer server(ListenOn{"unix:" + path.string(), std::nullopt});
    EXPECT_EQ(server.endpoint(), "unix:" + path.string());
    server.enqueue(paths::kGetStorageInfo, Script().send(msg::storage_filesystem("/data")));
    Client c(server.endpoint());
    grpc::ClientContext ctx;
    tolvek::v1::GetStorageInfoResponse resp;
    ASSERT_TRUE(c.catalog->GetStorageInfo(&ctx, {}, &resp).ok());
    EXPECT_EQ(resp.storage().filesystem().data_dir(), "/data");
  }
  // Runs after the inner scope has destroyed the server, so the socket is no longer in use. If the
  // file is already gone, remove just returns false.
  std::filesystem::remove(path);
}

TEST(ScriptedServerTest, PeerServerChunkStreams) {
  ScriptedServer server;
  // Only the second chunk is marked last. The explicit lengths keep the zero byte in the payload,
  // which a plain literal converted to a string would drop.
  server.enqueue(paths::kQuery, Script()
                                    .send(msg::query_chunk(1, std::string("\xA1\x00", 2), false))
                                    .send(msg::query_chunk(1, std::string("\xA1\x00", 2), true)));
  server.enqueue(paths::kDatoms, Script().send(msg::datom_chunk(std::string("\x00", 1), true)));
  Client c(server.endpoint());
  {
    grpc::ClientContext ctx;
    auto reader = c.peer->Query(&ctx, {});
    tolvek::v1::QueryResultChunk chunk;
    int n = 0;
    while (reader->Read(&chunk)) ++n;
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(n, 2);
    // The Read that ended the loop received no message, so chunk still holds the second one.
    EXPECT_TRUE(chunk.last());
  }
  {
    grpc::ClientContext ctx;
    auto reader = c.peer->Datoms(&ctx, {});
    tolvek::v1::DatomChunk chunk;
    ASSERT_TRUE(reader->Read(&chunk));
    EXPECT_EQ(chunk.datoms(), std::string("\x00", 1));
    // The last flag is only data to gRPC; the stream ends when the script runs out of steps, and
    // this failing Read observes that before Finish.
    EXPECT_FALSE(reader->Read(&chunk));
    EXPECT_TRUE(reader->Finish().ok());
  }
}

}  // namespace
}  // namespace tolvek_test
