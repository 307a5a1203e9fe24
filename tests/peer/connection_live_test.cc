// The connection against live transactors: a restart mid-stream, readers
// racing the run loop, and dropping the connection (its traffic and its
// segment cache).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/run_to_end.h"
#include "peer/connection.h"
#include "runtime/async_runtime.h"
#include "runtime/async_sleep.h"
#include "store/segment_cache.h"
#include "tests/peer/connection_fixture.h"
#include "tests/peer/snapshot_fixture.h"
#include "tests/support/toy_transactor.h"

namespace tolvek_peer::testing {
namespace {

using namespace std::chrono_literals;
using tolvek_edn::Edn;
using tolvek_runtime::CancelToken;
using tolvek_test::run_to_end;

// One transaction with a single db/doc assertion whose text differs for each i, so 3 gives "doc 3"
// and no two calls carry the same value.
Edn doc_tx(int i) {
  return Edn::Vector({Edn::Vector({Edn::keyword("db/add"), Edn::Str("e"), Edn::keyword("db/doc"),
                                   Edn::Str("doc " + std::to_string(i))})});
}

// The toy transactor holds the data and outlives both servers, which only expose its handlers.
// Fifteen transactions fall into three groups of five: streamed live, made while nothing listens,
// and made after the restart. The connection must end with the same value as the toy.
TEST(ConnectionLiveTest, TransactorRestartedMidStreamLosesAndRepeatsNoReport) {
  // The process id keeps concurrent test processes apart, and the fixed path lets the second
  // server appear at the address the connection already knows.
  auto socket =
      std::filesystem::temp_directory_path() / ("tolvek-conn-" + std::to_string(getpid()) + ".sock");
  tolvek_test::ToyTransactor toy(tolvek_test::ToyConfig{});
  auto server = std::make_unique<ScriptedServer>(
      tolvek_test::ListenOn{"unix:" + socket.string(), std::nullopt}, toy.handlers());
  ConnectConfig config = config_for({"unix:" + socket.string()});
  // Short pauses between attempts let the connection find the restarted server quickly.
  config.initial_backoff = 5ms;
  config.max_backoff = 20ms;
  auto conn = run_to_end(Connection::async_connect(config, tolvek_runtime::Env()));
  ASSERT_TRUE(conn.ok()) << conn.error();

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(toy.transact(doc_tx(i)).ok());
  // Waiting here puts the first five reports in the connection before the stop, so the restart
  // really falls in the middle of its stream.
  ASSERT_TRUE(run_to_end((*conn)->async_sync_to(toy.basis())).ok());
  server->stop();
  server.reset();
  // No server is up now, so the connection can learn of these five only through a later
  // subscription.
  for (int i = 5; i < 10; ++i) ASSERT_TRUE(toy.transact(doc_tx(i)).ok());
  server = std::make_unique<ScriptedServer>(tolvek_test::ListenOn{"unix:" + socket.string(), std::nullopt},
                                            toy.handlers());
  for (int i = 10; i < 15; ++i) ASSERT_TRUE(toy.transact(doc_tx(i)).ok());

  // The run loop must catch up within 30 s.
  auto in_time = run_to_end(tolvek_runtime::with_timeout((*conn)->async_sync_to(toy.basis()), 30s),
                            tolvek_runtime::AsyncRuntime::global(), 40s);
  // Two results are nested: the outer one fails when the time limit passes, the inner one when the
  // sync itself fails.
  ASSERT_TRUE(in_time.ok()) << "the run loop did not catch up in time";
  auto& db = *in_time;
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(db->basis_t(), toy.basis());
  // Every report once: the same datoms as the transactor's own value.
  EXPECT_EQ(db->recorded().size(), toy.db().recorded().size());
  // An equal basis alone would not reveal a report applied twice, so the datom counts are compared
  // as well.
  EXPECT_EQ(db->stats().datoms, toy.db().stats().datoms);
  // This server object is new, so its calls are only those made after the restart.
  EXPECT_GE(server->calls(paths::kSubscribe).size(), 1u);
  conn->reset();
  server->stop();
  std::filesystem::remove(socket);
}

TEST(ConnectionLiveTest, ReadersRaceTheRunLoopAndDroppingStopsAllTraffic) {
  constexpr std::uint64_t kReports = 1000;
  ScriptedServer a;
  a.set_standing(paths::kSubscribe, Script().send(handshake(0)).follow(a.feed(), true));
  auto conn = run_to_end(Connection::async_connect(config_for({http(a)}), tolvek_runtime::Env()));
  ASSERT_TRUE(conn.ok()) << conn.error();
  // The stream is attached before any report is pushed.
  ASSERT_TRUE(a.feed()->wait_followers(1, 10s));

  // Set from the eight reader threads and checked once they have been joined.
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      std::uint64_t last = 0;
      // The readers split the range between them: reader 0 takes 1, 9, ... 993 and reader 7 takes
      // 8, 16, ... 1000, so each t is awaited by exactly one reader.
      for (std::uint64_t t = 1 + r; t <= kReports; t += 8) {
        auto now = (*conn)->db();
        // Within one reader the basis may stand still or grow, but must never go back.
        if (now.basis_t() < last) failed = true;
        last = now.basis_t();
        auto synced = run_to_end((*conn)->async_sync_to(t));
        // The synced value may already be past t, since reports keep arriving, but it must not be
        // older.
        if (!synced.ok() || synced->basis_t() < t) failed = true;
      }
    });
  }
  for (std::uint64_t t = 1; t <= kReports; ++t) a.feed()->push(report(t));
  for (auto& th : readers) th.join();
  EXPECT_FALSE(failed.load());
  // Reader 7 has waited for t = 1000 by now, so no further wait is needed.
  EXPECT_EQ((*conn)->db().basis_t(), kReports);

  conn->reset();  // the last handle: the run loop is aborted
  EXPECT_TRUE(eventually([&] { return a.feed()->followers() == 0; })) << "the stream was not cancelled";
  // Gives a run loop that survived the drop time to subscribe again, which would raise the count
  // below to 2.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.calls(paths::kSubscribe).size(), 1u);
}

TEST(ConnectionLiveTest, DroppingTheLastConnectionReleasesItsSegmentCacheAtOnce) {
  TempDir dir;
  PublishedStore store("db");
  ScriptedServer a;
  // The handshake names the basis of the published snapshot and no reports follow it, so the
  // connect has to succeed without any backfill.
  a.set_standing(paths::kSubscribe,
                 Script().send(handshake(store.published().basis_t())).follow(a.feed(), true));
  const tolvek_store::SegmentCacheConfig settings{dir.path() / "cache", 1 << 20, 1 << 18};
  // Several rounds: the run loop, which shares the storage, must be gone
  // when the drop returns, not merely on its way out.
  for (int round = 0; round < 20; ++round) {
    // Each round uses the same storage and cache directory, so a holder left over from one round
    // would get in the way of the next.
    auto config = config_for({http(a)}).with_storage_cache(store.storage(), settings);
    ASSERT_TRUE(config.ok()) << config.error().message();
    auto conn = run_to_end(Connection::async_connect(std::move(config).value(), tolvek_runtime::Env()));
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(a.feed()->wait_followers(1, 10s));
    conn->reset();
    // Opened directly, without polling, because a retry would hide a late release. `again` closes
    // at the end of the round, which frees the directory for the next connection.
    auto again = tolvek_store::SegmentCache::open(settings);
    ASSERT_TRUE(again.ok()) << "round " << round << ": " << again.error().message();
  }
}

}  // namespace
}  // namespace tolvek_peer::testing
