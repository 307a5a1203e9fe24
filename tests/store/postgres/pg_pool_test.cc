/*
 * Drives the connection pool through a store's reads, and through connections taken from it
 * directly, against a live PostgreSQL server. Results are checked from two sides: the pool's own
 * counters, and the server's list of backends that carry the running test's application name.
 * Tests of waiting and cancelling first occupy the only connection, or lock the table from an
 * unnamed session, and then start the read, so the order of these steps decides which path is
 * tested.
 */
#include "store/postgres/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/run_to_end.h"
#include "store/postgres_store.h"
#include "test_server.h"

namespace tolvek_store {
namespace {

class PgPoolTest : public testing::NamedConnectionsTest {
 protected:
  // The prefix and the test's name together must stay within 63 bytes, because PostgreSQL cuts
  // longer application names while backends() compares the full string.
  PgPoolTest() : NamedConnectionsTest("tolvek_") {}

  // Polls the server until `pred` holds; the bound only stops a broken
  // build from hanging the suite, it is not what the test measures.
  template <class Pred>
  bool eventually(Pred pred) const {
    // 3000 rounds with 10 ms pauses give at least 30 seconds, plus the time `pred` itself takes.
    for (int i = 0; i < 3000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(PgPoolTest, ConnectionFailuresAreThePoolErrorWithoutSecrets) {
  const int port = testing::refused_port();
  const std::string wrong_password = "wrong-Pa55word-" + std::to_string(port);
  struct Case {
    std::string conninfo;
    std::string want_prefix;
  };
  // The refused case carries the server's real password, the other two a wrong one in keyword and
  // in URI form, so either secret has a chance to show up in a message.
  const Case cases[] = {
      {"host=127.0.0.1 port=" + std::to_string(port) + " user=tolvek password=" + server().password(),
       "PostgreSQL connection pool failed: connection to server at \"127.0.0.1\", port " +
           std::to_string(port) + " failed: Connection refused"},
      {"host=127.0.0.1 port=" + std::to_string(server().port()) +
           " dbname=postgres user=tolvek password=" + wrong_password,
       "PostgreSQL connection pool failed: connection to server at \"127.0.0.1\", port " +
           std::to_string(server().port()) +
           " failed: FATAL:  password authentication failed for user \"tolvek\""},
      {"postgresql://tolvek:" + wrong_password + "@127.0.0.1:" + std::to_string(server().port()) +
           "/postgres",
       "PostgreSQL connection pool failed: connection to server at \"127.0.0.1\", port " +
           std::to_string(server().port()) +
           " failed: FATAL:  password authentication failed for user \"tolvek\""},
  };
  for (const Case& c : cases) {
    auto store = tolvek_test::run_to_end(PostgresBlobStore::async_connect_existing(c.conninfo));
    ASSERT_FALSE(store.ok()) << c.want_prefix;
    ASSERT_TRUE(store.error().is<StoreError::Pool>()) << store.error();
    const std::string shown = store.error().display();
    EXPECT_EQ(shown.substr(0, c.want_prefix.size()), c.want_prefix) << shown;
    EXPECT_EQ(shown.find(wrong_password), std::string::npos) << shown;
    // Needs a server with a non-empty password: find("") returns 0, which would count as a leak.
    EXPECT_EQ(shown.find(server().password()), std::string::npos) << shown;
  }
}

TEST_F(PgPoolTest, CreatingThePoolOpensNothing) {
  auto pool = PostgresBlobStore::create_pool(server().conninfo() + named());
  ASSERT_TRUE(pool.ok()) << pool.error();
  EXPECT_EQ((*pool)->stats().opened, 0u);
  EXPECT_EQ(backends(), 0);
  EXPECT_EQ((*pool)->max_size(), PgPool::default_max_size());
}

TEST_F(PgPoolTest, ConcurrentReadsNeverExceedTheMaximum) {
  constexpr std::size_t kMax = 4;
  constexpr int kCalls = 200;
  PostgresBlobStore store = open(kMax);
  std::vector<BlobId> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(server().put_blob("concurrent blob " + std::to_string(i)));

  // Samples the server's count of this pool's connections while the reads run.
  std::atomic<bool> done{false};
  std::atomic<int> most_seen{0};
  // Only this thread writes `most_seen`, so the separate load and store lose no update. It is also
  // the only user of server() until the join, and its queries run on connections without the
  // test's name, so they do not count themselves.
  std::thread sampler([&] {
    while (!done.load()) most_seen = std::max(most_seen.load(), backends());
  });

  std::vector<std::future<bool>> tasks;
  for (int i = 0; i < kCalls; ++i) {
    tasks.push_back(std::async(std::launch::async, [&, i] {
      // Call i reads blob i % 10, so the 200 calls read each blob 20 times. Hashing the bytes
      // again shows that no call received another call's blob.
      const BlobId& id = ids[static_cast<std::size_t>(i) % ids.size()];
      auto got = tolvek_test::run_to_end(store.async_get(id));
      return got.ok() && got->has_value() && digest((*got)->span()) == id;
    }));
  }
  int succeeded = 0;
  for (auto& t : tasks) succeeded += t.get() ? 1 : 0;
  done = true;
  sampler.join();

  EXPECT_EQ(succeeded, kCalls);
  const PgPoolStats stats = store.pool()->stats();
  EXPECT_LE(stats.peak, kMax);
  EXPECT_LE(stats.opened, kMax);  // idle connections were reused, never replaced
  EXPECT_LE(most_seen.load(), static_cast<int>(kMax));
  EXPECT_LE(backends(), static_cast<int>(kMax));
}

TEST_F(PgPoolTest, AWaitingCallGetsTheReleasedConnection) {
  PostgresBlobStore store = open(1);
  const BlobId id = server().put_blob("waiting");
  auto held = tolvek_test::run_to_end(store.pool()->async_get());
  ASSERT_TRUE(held.ok()) << held.error();
  auto waiter =
      std::async(std::launch::async, [&] { return tolvek_test::run_to_end(store.async_get(id)).ok(); });
  // Whether the read asks before or after this release, it can finish only on the one connection,
  // which `opened` confirms below.
  held->release();
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(store.pool()->stats().opened, 1u);
}

TEST_F(PgPoolTest, CancellingEndsAWaitForAConnection) {
  PostgresBlobStore store = open(1);
  // Held until the test ends, so the read below can never get a connection and join() can return
  // only because of the cancel.
  auto held = tolvek_test::run_to_end(store.pool()->async_get());
  ASSERT_TRUE(held.ok()) << held.error();
  auto waiter = tolvek_runtime::spawn_async(store.async_get(digest(as_bytes("x"))));
  waiter.cancel();
  auto outcome = waiter.join();
  ASSERT_FALSE(outcome.ok());
  // Here the task itself ends as cancelled and there is no store result. In the next test the task
  // completes and the store's own result holds the error.
  EXPECT_EQ(outcome.error(), tolvek_runtime::RuntimeError::kCancelled);
}

TEST_F(PgPoolTest, CancellingReachesARunningStatement) {
  PostgresBlobStore store = open(2);
  const BlobId id = server().put_blob("locked");
  // Another session holds the table, so the store's statement waits on the server.
  testing::TestServer const& srv = server();
  PgConnHandle locker = srv.connect();
  // The explicit BEGIN keeps the lock after PQexec returns. The blob has to be written before
  // this, as its INSERT would wait for the lock too.
  PgResultHandle locked(PQexec(locker.get(), "BEGIN; LOCK TABLE tolvek_blobs IN ACCESS EXCLUSIVE MODE"));
  ASSERT_EQ(PQresultStatus(locked.get()), PGRES_COMMAND_OK);

  auto reader = tolvek_runtime::spawn_async(store.async_get(id));
  // Cancel only once the server shows the statement waiting; an earlier cancel could end the task
  // before any statement runs.
  ASSERT_TRUE(eventually([&] { return backends(" AND wait_event_type = 'Lock'") == 1; }));
  reader.cancel();
  auto outcome = reader.join();
  ASSERT_TRUE(outcome.ok());
  const auto& got = *outcome;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "PostgreSQL store failed: operation cancelled");
  // The cancel request stopped the statement while the lock was still held
  // (without it the backend would wait for the lock), and the connection was
  // closed rather than returned to the pool.
  EXPECT_TRUE(eventually([&] { return backends() == 0; }));
  EXPECT_EQ(store.pool()->stats().open, 0u);

  PgResultHandle(PQexec(locker.get(), "ROLLBACK"));
  auto after = tolvek_test::run_to_end(store.async_get(id));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(after->has_value());
}

TEST_F(PgPoolTest, ConnectionsClosedByTheServerAreReplaced) {
  PostgresBlobStore store = open(1);
  const BlobId id = server().put_blob("replaced");
  int pid = 0;
  {
    // The inner scope gives the connection back before its backend is ended. Held any longer, it
    // would keep the read below waiting on a pool of one.
    auto conn = tolvek_test::run_to_end(store.pool()->async_get());
    ASSERT_TRUE(conn.ok()) << conn.error();
    pid = PQbackendPID(conn->get());
  }
  // Wait (server side) until that backend has really exited.
  EXPECT_EQ(server().query_value("SELECT pg_terminate_backend($1::int, 30000)::text", std::to_string(pid)),
            "true");
  auto got = tolvek_test::run_to_end(store.async_get(id));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_TRUE(got->has_value());
  const PgPoolStats stats = store.pool()->stats();
  // `opened` counts both the dead connection and its replacement, `open` just the live one.
  EXPECT_EQ(stats.opened, 2u);
  EXPECT_EQ(stats.open, 1u);
}

}  // namespace
}  // namespace tolvek_store
