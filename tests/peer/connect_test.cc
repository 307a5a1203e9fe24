// Connecting: endpoints in order, the handshake checks, back-fill, and
// which failures try the next endpoint.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <utility>

#include "common/eventually.h"
#include "common/run_to_end.h"
#include "db/database.h"
#include "peer/connection.h"
#include "runtime/async_runtime.h"
#include "runtime/error.h"
#include "tests/peer/connection_fixture.h"
#include "tests/peer/snapshot_fixture.h"
#include "tests/support/silent_listener.h"

namespace tolvek_peer::testing {
namespace {

using tolvek_test::run_to_end;

using tolvek_runtime::CancelToken;
using tolvek_test::run_to_end;

std::string refused() { return "http://127.0.0.1:" + std::to_string(tolvek_test::refused_port()); }

TEST(ConnectTest, EmptyEndpointListIsRefused) {
  ConnectConfig config = config_for({});
  auto c = run_to_end(Connection::async_connect(config, tolvek_runtime::Env()));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().display(), "protocol error: no endpoints configured");
}

// A failure to connect at all moves on to the next endpoint in the list.
TEST(ConnectTest, FirstRefusingEndpointIsSkipped) {
  ScriptedServer b;
  // The handshake announces basis 2, so both reports have to be applied before connect may return.
  // The stream then stays open, which keeps its end from being mistaken for a failure.
  b.enqueue(paths::kSubscribe, Script().send(handshake(2)).send(report(1)).send(report(2)).hang());
  auto c = run_to_end(Connection::async_connect(config_for({refused(), http(b)}), tolvek_runtime::Env()));
  ASSERT_TRUE(c.ok()) << c.error();
  // The index is the position in the configured list, counting the skipped endpoint.
  EXPECT_EQ((*c)->endpoint_index(), 1u);
  // Back-filled to the handshake's basis before connect returned.
  EXPECT_EQ((*c)->db().basis_t(), 2u);
  EXPECT_EQ((*c)->applied_basis(), 2u);
}

TEST(ConnectTest, SubscribeRefusedOnEveryEndpointGivesTheLastError) {
  ScriptedServer a, b;
  // With no headers() step the call ends in a bare status, which counts as a refusal and lets
  // connect go on to b. The same kind of finish after headers() ends connect, as the next test
  // shows.
  a.set_standing(paths::kSubscribe, Script().finish(grpc::StatusCode::UNAVAILABLE, "a down"));
  b.set_standing(paths::kSubscribe, Script().finish(grpc::StatusCode::UNAVAILABLE, "b down"));
  auto c = run_to_end(Connection::async_connect(config_for({http(a), http(b)}), tolvek_runtime::Env()));
  ASSERT_FALSE(c.ok());
  ASSERT_EQ(c.error().kind(), PeerError::Kind::Status);
  // Each failure replaces the one before, so the caller sees b's message and not a's.
  EXPECT_EQ(c.error().grpc_status().error_message(), "b down");
  // One call to a shows that connect makes a single pass over the list and leaves further retries
  // to its caller.
  EXPECT_EQ(a.calls(paths::kSubscribe).size(), 1u);
}

TEST(ConnectTest, HandshakeFailuresEndConnectWithoutTryingTheNextEndpoint) {
  struct Case {
    const char* name;
    Script script;
    // Empty when the case checks only that connect fails and leaves the second server alone.
    std::string text;
    std::optional<grpc::Status> status = std::nullopt;  // of a PeerError::Status
  };
  // One byte over the 4 MiB receive limit: 4 * 1024 * 1024 = 4194304, plus 1 gives the 4194305
  // quoted in the expected message.
  const std::string oversized(4 * 1024 * 1024 + 1, '\0');
  // The rows cover three stages: a stream that fails before a usable first item, a first item that
  // is not a handshake, and a failure during back-fill. In the back-fill rows the handshake
  // promises basis 3 but at most report 1 follows, so connect still needs more when the stream
  // goes wrong.
  std::vector<Case> cases = {
      // The server accepted the call (its headers came) and then failed the
      // stream: no refusal, so no other endpoint.
      {"status before any item", Script().headers().finish(grpc::StatusCode::INTERNAL, "boom"), "",
       grpc::Status(grpc::StatusCode::INTERNAL, "boom")},
      {"first item over the size limit", Script().send(oversized).hang(), "",
       grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                    "Received message larger than max (4194305 vs. 4194304)")},
      {"first item unparsable", Script().send(msg::unparseable()).hang(), "",
       grpc::Status(grpc::StatusCode::INTERNAL, "Failed to parse the response message.")},
      {"ended", Script(), "protocol error: subscription ended before handshake"},
      {"empty item", Script().send(msg::empty_item()), "protocol error: subscription ended before handshake"},
      {"heartbeat first", Script().send(msg::heartbeat(0)),
       "protocol error: subscription must begin with a handshake"},
      {"ended in backfill", Script().send(handshake(3)).send(report(1)),
       "protocol error: subscription ended during backfill"},
      {"bad report in backfill", Script().send(handshake(3)).send(bad_report(1)), ""},
      {"status", Script().send(handshake(3)).finish(grpc::StatusCode::INTERNAL, "boom"), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer a, b;
    a.enqueue(paths::kSubscribe, c.script);
    // This server would complete a connect at once, so a wrong fallback would show up as success
    // instead of a second error.
    b.set_standing(paths::kSubscribe, Script().send(handshake(0)).hang());
    auto conn = run_to_end(Connection::async_connect(config_for({http(a), http(b)}), tolvek_runtime::Env()));
    ASSERT_FALSE(conn.ok());
    if (!c.text.empty()) {
      EXPECT_EQ(conn.error().display(), c.text);
    }
    if (c.status) {
      ASSERT_EQ(conn.error().kind(), PeerError::Kind::Status) << conn.error();
      EXPECT_EQ(conn.error().grpc_status().error_code(), c.status->error_code());
      EXPECT_EQ(conn.error().grpc_status().error_message(), c.status->error_message());
    }
    // The point of every row: once the first server has accepted the call, its failure is final.
    EXPECT_EQ(b.calls(paths::kSubscribe).size(), 0u);
  }
}

TEST(ConnectTest, SnapshotNewerThanTransactorFailsWithoutContactingAnotherEndpoint) {
  ScriptedServer a, b;
  a.set_standing(paths::kSubscribe, Script().send(handshake(100)).hang());
  // Basis 200 would satisfy the snapshot, yet it must not be tried: a basis mismatch is an error
  // of the whole connect, not of one endpoint.
  b.set_standing(paths::kSubscribe, Script().send(handshake(200)).hang());
  auto snapshot = tolvek_db::Db::from_current_snapshot(120, {}, {}, {}, {});
  auto c = run_to_end(
      Connection::async_connect_from(config_for({http(a), http(b)}), tolvek_runtime::Env(), snapshot));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().display(),
            "protocol error: published snapshot basis 120 is newer than transactor basis 100");
  ASSERT_EQ(subscribes(a).size(), 1u);
  // The request carries the snapshot's own basis, so the server is asked to continue from 120.
  EXPECT_EQ(subscribes(a)[0].basis_t(), 120u);
  EXPECT_EQ(b.calls(paths::kSubscribe).size(), 0u);
}

TEST(ConnectTest, SnapshotAtTheTransactorsBasisReadsNoItemBeforeTheRunLoop) {
  ScriptedServer a;
  // Snapshot and handshake are both at 120, so there is nothing to back-fill. No report follows,
  // and a connect that waited for one would hang here.
  a.set_standing(paths::kSubscribe, Script().send(handshake(120)).hang());
  auto snapshot = tolvek_db::Db::from_current_snapshot(120, {}, {}, {}, {});
  auto c = run_to_end(Connection::async_connect_from(config_for({http(a)}), tolvek_runtime::Env(), snapshot));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ((*c)->db().basis_t(), 120u);
  EXPECT_EQ((*c)->applied_basis(), 120u);
}

TEST(ConnectTest, SyncToReturnsOnceTheBasisIsApplied) {
  ScriptedServer a;
  // Connect consumes the handshake and report 1; later items come from the feed, which lets the
  // test decide when the basis advances.
  a.set_standing(paths::kSubscribe, Script().send(handshake(1)).send(report(1)).follow(a.feed()));
  auto c = run_to_end(Connection::async_connect(config_for({http(a)}), tolvek_runtime::Env()));
  ASSERT_TRUE(c.ok()) << c.error();
  // Basis 1 is already applied, so this returns without any further report.
  auto now = run_to_end((*c)->async_sync_to(1));
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->basis_t(), 1u);
  // Waits until the stream is attached to the feed before anything is pushed.
  ASSERT_TRUE(a.feed()->wait_followers(1, std::chrono::seconds(10)));
  // Runs on its own thread because run_to_end blocks, and this thread has to push the reports that
  // release it.
  auto waiter = std::async(std::launch::async, [&] { return run_to_end((*c)->async_sync_to(3)); });
  a.feed()->push(report(2));
  // Report 2 leaves the basis one short of 3, so a timeout is the passing result. A slow machine
  // can only make this check weaker, not fail it.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  a.feed()->push(report(3));
  auto later = waiter.get();
  ASSERT_TRUE(later.ok());
  // The returned database may be newer than the basis asked for, so callers should rely only on a
  // lower bound.
  EXPECT_GE(later->basis_t(), 3u);
}

TEST(ConnectTest, HydratorWithoutKeyringHasNoKeysAndIsBuiltOnce) {
  ScriptedServer a;
  a.set_standing(paths::kSubscribe, Script().send(handshake(0)).hang());
  auto c = run_to_end(Connection::async_connect(config_for({http(a)}), tolvek_runtime::Env()));
  ASSERT_TRUE(c.ok()) << c.error();
  auto h1 = run_to_end((*c)->async_hydrator());
  auto h2 = run_to_end((*c)->async_hydrator());
  ASSERT_TRUE(h1.ok() && h2.ok());
  // Comparing addresses proves that both calls share one hydrator, not two equal ones.
  EXPECT_EQ(h1->get(), h2->get());
  EXPECT_TRUE((*h1)->keys().empty());
}

}  // namespace
}  // namespace tolvek_peer::testing

namespace tolvek_peer::testing {
namespace {

TEST(ConnectWithStorageTest, PublishedSnapshotNewerThanTransactorFailsWithoutContactingAnotherEndpoint) {
  PublishedStore published;
  // The expected error text and request basis below are built on this value.
  ASSERT_EQ(published.published().basis_t(), 2u);
  ScriptedServer a, b;
  a.set_standing(paths::kSubscribe, Script().send(handshake(1)).hang());
  b.set_standing(paths::kSubscribe, Script().send(handshake(5)).hang());
  ConnectConfig config = config_for({http(a), http(b)});
  config.database = published.database();
  // With storage set, plain async_connect loads the published snapshot itself; the earlier tests
  // passed one in through async_connect_from.
  config.storage = published.storage();
  auto c = run_to_end(Connection::async_connect(config, tolvek_runtime::Env()));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().display(),
            "protocol error: published snapshot basis 2 is newer than transactor basis 1");
  ASSERT_EQ(subscribes(a).size(), 1u);
  EXPECT_EQ(subscribes(a)[0].basis_t(), 2u);
  EXPECT_EQ(b.calls(paths::kSubscribe).size(), 0u);
}

TEST(ConnectWithStorageTest, StartsFromThePublishedSnapshotAndFollowsFromItsBasis) {
  PublishedStore published;
  ScriptedServer a;
  // The snapshot covers up to basis 2 and the handshake says 3, so report 3 alone closes the gap.
  a.set_standing(paths::kSubscribe, Script().send(handshake(3)).send(report(3)).hang());
  ConnectConfig config = config_for({http(a)});
  config.database = published.database();
  config.storage = published.storage();
  auto c = run_to_end(Connection::async_connect(config, tolvek_runtime::Env()));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(subscribes(a)[0].basis_t(), 2u);
  auto db = (*c)->db();
  EXPECT_EQ(db.basis_t(), 3u);
  // Report 3 adds one entry on top of the snapshot's, which shows the snapshot was extended and
  // not rebuilt from the stream.
  EXPECT_EQ(eavt(db).size(), eavt(published.published()).size() + 1);
}

TEST(ConnectWithStorageTest, SnapshotFailureEndsConnectBeforeAnyEndpoint) {
  PublishedStore published;
  // Rewrites the root record with format 5, one above the supported 4, while keeping a valid index
  // root, so the format check is what fails.
  published.put_root_record(5, published.eavt_root());
  ScriptedServer a;
  a.set_standing(paths::kSubscribe, Script().send(handshake(3)).hang());
  ConnectConfig config = config_for({http(a)});
  config.database = published.database();
  config.storage = published.storage();
  auto c = run_to_end(Connection::async_connect(config, tolvek_runtime::Env()));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), PeerError::Kind::Snapshot);
  EXPECT_EQ(c.error().display(), "storage format 5 is newer than supported format 4");
  // The snapshot is loaded before subscribing, because its basis goes into the request; a failed
  // load therefore contacts no server.
  EXPECT_EQ(a.calls(paths::kSubscribe).size(), 0u);
}

// A connect cancelled through its task while its snapshot load waits on
// segment reads ends there: the held reads end with it and no endpoint is
// contacted.
TEST(ConnectWithStorageTest, CancellingDuringTheSnapshotLoadEndsConnectAndItsReads) {
  PublishedStore published;
  const BlobId eavt_root = published.eavt_root();
  ScriptedServer a;
  a.set_standing(paths::kSubscribe, Script().send(handshake(3)).hang());
  // The predicate tells the eavt root apart from all other blobs. It captures eavt_root by
  // reference, so that local has to outlive the storage.
  auto held = std::make_shared<HeldStorage>(
      published.storage(), [&](const BlobId& id) { return id != eavt_root; }, "");
  ConnectConfig config = config_for({http(a)});
  config.database = published.database();
  config.storage = held;

  auto task =
      tolvek_runtime::AsyncRuntime::global().spawn(Connection::async_connect(config, tolvek_runtime::Env()));
  // Cancelling only after a held read has started places the cancel inside the snapshot load; an
  // earlier one could end the task before it read anything.
  ASSERT_TRUE(eventually([&] { return held->started() >= 1; }));
  task.cancel();
  // The bounded wait makes a cancel that never takes effect fail the test, where join alone could
  // block.
  ASSERT_TRUE(task.wait_for(tolvek_test::kPatience));
  auto joined = task.join();
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error(), tolvek_runtime::RuntimeError::kCancelled);
  // Polled, since the reads may wind down slightly after the task itself reports its end.
  EXPECT_TRUE(eventually([&] { return held->running() == 0; })) << held->running();
  EXPECT_EQ(a.calls(paths::kSubscribe).size(), 0u);
}

}  // namespace
}  // namespace tolvek_peer::testing
