// The PostgreSQL store's reads: their answers, cancellation that reaches
// the server at once, and pending reads that hold no threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/eventually.h"
#include "common/run_to_end.h"
#include "runtime/async_runtime.h"
#include "store/postgres/pool.h"
#include "store/postgres_store.h"
#include "test_server.h"

namespace tolvek_store {
namespace {

using tolvek_runtime::spawn_async;
using tolvek_test::eventually;
using BytesResult = tolvek_core::Result<std::optional<SharedBytes>, StoreError>;

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An outcome as text, so answers compare whole.
std::string shown(const BytesResult& r) {
  if (!r.ok()) return "error: " + r.error().display();
  if (!r->has_value()) return "none";
  return "bytes: " + std::string((*r)->view());
}

// The awaitable reads, run to their end from the test thread.
BytesResult await_get(const PostgresBlobStore& store, const BlobId& id) {
  return tolvek_test::run_to_end(store.async_get(id));
}

BytesResult await_get_root(const PostgresBlobStore& store, std::string name) {
  return tolvek_test::run_to_end(store.async_get_root(std::move(name)));
}

class AsyncPostgresTest : public testing::NamedConnectionsTest {
 protected:
  AsyncPostgresTest() : NamedConnectionsTest("async_") {}
};

TEST_F(AsyncPostgresTest, ReadsAnswerEachCase) {
  PostgresBlobStore store = open();
  const char odd[] = "segment bytes \x00\xff with any byte";
  const std::string odd_bytes(odd, sizeof odd - 1);
  const BlobId present = server().put_blob(odd_bytes);
  const BlobId empty = server().put_blob("");
  const BlobId altered = digest(as_bytes("the real content"));
  server().put_row("tolvek_blobs", altered.hex(), "other content");
  server().put_root("db:async-root", "line one\nline two\n");
  const BlobId absent = digest(as_bytes("never stored"));

  const auto blob = [&](const BlobId& id) {
    return std::function<BytesResult()>([&, id] { return await_get(store, id); });
  };
  const auto root = [&](std::string name) {
    return std::function<BytesResult()>([&, name] { return await_get_root(store, name); });
  };
  const std::pair<std::string, std::string> cases[] = {
      {"present", "bytes: " + odd_bytes},
      {"empty", "bytes: "},
      {"absent", "none"},
      {"altered", "error: blob content did not match digest " + altered.hex()},
      {"root", "bytes: line one\nline two\n"},
      {"root absent", "none"},
      {"root nul",
       "error: PostgreSQL store failed: query parameter contains a NUL byte, which PostgreSQL text cannot "
       "hold"},
  };
  const std::map<std::string, std::function<BytesResult()>> reads = {
      {"present", blob(present)},
      {"empty", blob(empty)},
      {"absent", blob(absent)},
      {"altered", blob(altered)},
      {"root", root("db:async-root")},
      {"root absent", root("db:never-published")},
      {"root nul", root(std::string("db:async-root\0x", 15))},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(shown(reads.at(name)()), want) << name;
  }
  // Every statement went over the one connection, returned after each read.
  EXPECT_EQ(store.pool()->stats().opened, 1u);
  EXPECT_EQ(store.pool()->stats().idle, 1u);
}

TEST_F(AsyncPostgresTest, ServerErrorsAndConnectionFailures) {
  server().exec(R"sql(
    DROP SCHEMA IF EXISTS async_nothing CASCADE;
    CREATE SCHEMA async_nothing;
  )sql");
  const int refused = testing::refused_port();
  const std::string wrong = "wrong-Pa55word-" + std::to_string(refused);
  struct Case {
    std::string conninfo;
    std::string want;  // a prefix of the error shown
  };
  const Case cases[] = {
      {server().conninfo() + named() + " options='-csearch_path=async_nothing'",
       "PostgreSQL store failed: ERROR: relation \"tolvek_blobs\" does not exist"},
      {"host=127.0.0.1 port=" + std::to_string(refused) + " user=tolvek password=" + server().password(),
       "PostgreSQL connection pool failed: connection to server at \"127.0.0.1\", port " +
           std::to_string(refused) + " failed: Connection refused"},
      {"host=127.0.0.1 port=" + std::to_string(server().port()) +
           " dbname=postgres user=tolvek password=" + wrong,
       "PostgreSQL connection pool failed: connection to server at \"127.0.0.1\", port " +
           std::to_string(server().port()) +
           " failed: FATAL:  password authentication failed for user \"tolvek\""},
  };
  const BlobId id = digest(as_bytes("any"));
  for (const Case& c : cases) {
    auto pool = PostgresBlobStore::create_pool(c.conninfo);
    ASSERT_TRUE(pool.ok()) << pool.error();
    PostgresBlobStore store(*pool);
    const std::string awaited = shown(await_get(store, id));
    EXPECT_EQ(awaited.substr(0, c.want.size() + 7), "error: " + c.want) << awaited;
    EXPECT_EQ(awaited.find(wrong), std::string::npos);
    EXPECT_EQ(awaited.find(server().password()), std::string::npos);
  }
}

// A read the server holds (another session locks the table) is cancelled
// through its task: the caller has the store's cancelled error while the
// lock is still held, the server's backend stops running the statement,
// and the connection is closed rather than returned.
TEST_F(AsyncPostgresTest, CancellingAHeldReadReachesTheServerAtOnce) {
  const BlobId id = server().put_blob("locked for async");
  PostgresBlobStore store = open(2);
  PgConnHandle locker = server().connect();
  PgResultHandle locked(PQexec(locker.get(), "BEGIN; LOCK TABLE tolvek_blobs IN ACCESS EXCLUSIVE MODE"));
  ASSERT_EQ(PQresultStatus(locked.get()), PGRES_COMMAND_OK);

  auto reader = spawn_async(store.async_get(id));
  ASSERT_TRUE(eventually([&] { return backends(" AND wait_event_type = 'Lock'") == 1; }));
  reader.cancel();
  auto outcome = reader.join();
  ASSERT_TRUE(outcome.ok());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().display(), "PostgreSQL store failed: operation cancelled");
  EXPECT_TRUE(eventually([&] { return backends(" AND state = 'active'") == 0 && backends() == 0; }));
  EXPECT_EQ(store.pool()->stats().open, 0u);

  PgResultHandle(PQexec(locker.get(), "ROLLBACK"));
  EXPECT_EQ(shown(await_get(store, id)), "bytes: locked for async");
}

// A read waiting for a connection (the pool's only one is held) ends at
// once when its task is cancelled, by unwinding, as every wait of the
// runtime does.
TEST_F(AsyncPostgresTest, CancellingAWaitForAConnectionEndsIt) {
  PostgresBlobStore store = open(1);
  const BlobId id = server().put_blob("waiting for a slot");
  auto held = tolvek_test::run_to_end(store.pool()->async_get());
  ASSERT_TRUE(held.ok()) << held.error();
  auto reader = spawn_async(store.async_get(id));
  reader.cancel();
  auto outcome = reader.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), tolvek_runtime::RuntimeError::kCancelled);
  held->release();
  // The cancelled wait left the queue: the next read gets the connection.
  EXPECT_EQ(shown(await_get(store, id)), "bytes: waiting for a slot");
  EXPECT_EQ(store.pool()->stats().opened, 1u);
}

// 2,000 reads pending at once, four on the server (held by a lock) and the
// rest waiting for the pool's permits, add no threads; a read through
// another pool answers meanwhile; once the lock goes, every read completes
// with its verified blob and the pool never opened more than its bound.
TEST_F(AsyncPostgresTest, ThousandsOfPendingReadsHoldNoThreads) {
  constexpr std::size_t kMax = 4;
  constexpr int kReads = 2000;
  PostgresBlobStore store = open(kMax);
  PostgresBlobStore other = open(1);
  std::vector<BlobId> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(server().put_blob("pending blob " + std::to_string(i)));
  server().put_root("db:async-other", "still answering");
  // The runtime's workers and its blocking pool exist before counting.
  ASSERT_EQ(shown(await_get(store, ids[0])), "bytes: pending blob 0");
  const std::size_t before = process_threads();

  PgConnHandle locker = server().connect();
  PgResultHandle locked(PQexec(locker.get(), "BEGIN; LOCK TABLE tolvek_blobs IN ACCESS EXCLUSIVE MODE"));
  ASSERT_EQ(PQresultStatus(locked.get()), PGRES_COMMAND_OK);

  std::vector<tolvek_runtime::TaskHandle<BytesResult>> reads;
  for (int i = 0; i < kReads; ++i) {
    reads.push_back(spawn_async(store.async_get(ids[static_cast<std::size_t>(i) % ids.size()])));
  }
  EXPECT_TRUE(
      eventually([&] { return backends(" AND wait_event_type = 'Lock'") == static_cast<int>(kMax); }));
  EXPECT_LE(process_threads(), before);
  // Not queued behind the pending reads: no thread is taken by them.
  auto unrelated = spawn_async(other.async_get_root("db:async-other"));
  EXPECT_TRUE(unrelated.wait_for(tolvek_test::kPatience));
  EXPECT_FALSE(reads.back().is_finished());
  EXPECT_LE(process_threads(), before);

  PgResultHandle(PQexec(locker.get(), "ROLLBACK"));
  auto answer = unrelated.join();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(shown(*answer), "bytes: still answering");
  int verified = 0;
  for (int i = 0; i < kReads; ++i) {
    auto outcome = reads[static_cast<std::size_t>(i)].join();
    verified += outcome.ok() && outcome->ok() && (*outcome)->has_value() &&
                digest((**outcome)->span()) == ids[static_cast<std::size_t>(i) % ids.size()];
  }
  EXPECT_EQ(verified, kReads);
  EXPECT_LE(store.pool()->stats().peak, kMax);
  EXPECT_LE(store.pool()->stats().opened, kMax);
}

}  // namespace
}  // namespace tolvek_store
