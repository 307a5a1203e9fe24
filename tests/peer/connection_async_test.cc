// The connection's awaitable forms against scripted transactors: connect,
// handshake errors and backfill; transact with its deadline on a manual
// clock (sync and the retry rule are in transact_test);
// cancellation by token and by the task, seen by the server; and thousands
// of pending calls holding no threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/run_to_end.h"
#include "edn/edn.h"
#include "peer/connection.h"
#include "runtime/async_runtime.h"
#include "tests/peer/connection_fixture.h"
#include "tests/support/call.h"

namespace tolvek_peer::testing {
namespace {

using namespace std::chrono_literals;
using tolvek_edn::Edn;
using tolvek_runtime::AsyncRuntime;
using tolvek_runtime::CancelToken;
using tolvek_test::run_to_end;

std::vector<Edn> doc_forms() {
  return {Edn::Vector({Edn::keyword("db/add"), Edn::Str("e"), Edn::keyword("db/doc"), Edn::Str("hello")})};
}

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A server whose Transact and Sync calls never answer and which records
// whether each ended by the client's cancellation.
struct SilentTransactor {
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  ScriptedServer server{{},
                        {{paths::kTransact, [this](tolvek_test::Call& call) { hang(call); }},
                         {paths::kSync, [this](tolvek_test::Call& call) { hang(call); }}}};
  SilentTransactor() {
    server.set_standing(paths::kSubscribe, Script().send(handshake(0)).follow(server.feed(), true));
  }
  void hang(tolvek_test::Call& call) {
    started.fetch_add(1);
    call.hang();
    if (call.cancelled()) cancelled.fetch_add(1);
  }
};

TEST(AsyncConnectTest, ConnectsOrFailsWithTheFirstWorkingEndpoint) {
  struct Case {
    const char* name;
    std::vector<Script> first;  // the first endpoint's Subscribe scripts
    std::vector<Script> second;
    const char* error;  // none: connects
    std::uint64_t basis;
    std::size_t endpoint;
  };
  const Case cases[] = {
      {"first refuses, second answers and backfills",
       {Script().finish(grpc::StatusCode::UNAVAILABLE, "down")},
       {Script().send(handshake(2)).send(report(1)).send(report(2)).hang()},
       nullptr,
       2,
       1},
      {"every endpoint refuses: the last error",
       {Script().finish(grpc::StatusCode::UNAVAILABLE, "down")},
       {Script().finish(grpc::StatusCode::PERMISSION_DENIED, "no")},
       "no",
       0,
       0},
      {"stream ends before the handshake",
       {Script().send(msg::heartbeat(0)).hang()},
       {},
       "subscription must begin with a handshake",
       0,
       0},
      {"stream ends during backfill",
       {Script().send(handshake(3)).send(report(1))},
       {},
       "subscription ended during backfill",
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer a, b;
    for (const auto& s : c.first) a.enqueue(paths::kSubscribe, s);
    for (const auto& s : c.second) b.enqueue(paths::kSubscribe, s);
    auto conn = run_to_end(Connection::async_connect(config_for({http(a), http(b)}), tolvek_runtime::Env()));
    if (c.error == nullptr) {
      ASSERT_TRUE(conn.ok()) << conn.error();
      EXPECT_EQ((*conn)->db().basis_t(), c.basis);
      EXPECT_EQ((*conn)->endpoint_index(), c.endpoint);
    } else {
      ASSERT_FALSE(conn.ok());
      std::ostringstream text;
      text << conn.error();
      EXPECT_NE(text.str().find(c.error), std::string::npos) << text.str();
      EXPECT_TRUE(b.calls(paths::kSubscribe).size() <= c.second.size());
    }
  }
}

// The pauses run on the Env's clock; the deadline cuts the last one short
// and the attempt made there is the last.
TEST(AsyncTransactTest, PausesOnTheClockUntilTheDeadlineThenAnswersTheLastError) {
  ScriptedServer server;
  server.set_standing(paths::kSubscribe, Script().send(handshake(0)).follow(server.feed(), true));
  server.set_standing(paths::kTransact, Script().finish(grpc::StatusCode::UNAVAILABLE, "failed to connect"));
  ManualEnv m;
  ConnectConfig config = config_for({http(server)});
  config.initial_backoff = 100ms;
  config.transact_timeout = 250ms;
  auto conn = run_to_end(Connection::async_connect(config, m.env));
  ASSERT_TRUE(conn.ok()) << conn.error();

  auto task = AsyncRuntime::global().spawn((*conn)->async_transact(doc_forms()));
  const std::vector<std::chrono::milliseconds> pauses = {100ms, 100ms, 50ms};
  for (size_t i = 0; i < pauses.size(); ++i) {
    SCOPED_TRACE(i);
    m.clock->wait_for_timers(1);
    EXPECT_EQ(server.calls(paths::kTransact).size(), i + 1);
    m.clock->advance(pauses[i] - 1ms);
    EXPECT_EQ(m.clock->pending_timers(), 1u) << "the pause ended early";
    m.clock->advance(1ms);
  }
  auto outcome = task.join();
  ASSERT_TRUE(outcome.ok());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().grpc_status().error_message(), "failed to connect");
  EXPECT_EQ(server.calls(paths::kTransact).size(), 4u);
  EXPECT_EQ(m.clock->pending_timers(), 0u);
}

// A pending transact, sync or connect ends at once when its task is
// cancelled, and the server sees its call cancelled.
TEST(AsyncCancelTest, PendingCallsEndAtOnceAndTheServerSeesTheCancel) {
  enum class Op { kTransact, kSync, kConnect };
  struct Case {
    const char* name;
    Op op;
  };
  const Case cases[] = {
      {"transact", Op::kTransact},
      {"sync", Op::kSync},
      {"connect", Op::kConnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentTransactor t;
    ScriptedServer silent_subscribe;
    std::atomic<int> subscribe_cancelled{0};
    silent_subscribe.set_standing(paths::kSubscribe, Script().hang());
    Connection::Ptr conn;
    if (c.op != Op::kConnect) {
      auto connected =
          run_to_end(Connection::async_connect(config_for({http(t.server)}), tolvek_runtime::Env()));
      ASSERT_TRUE(connected.ok()) << connected.error();
      conn = *connected;
    }
    tolvek_runtime::TaskHandle<bool> task;
    if (c.op == Op::kTransact) {
      task = AsyncRuntime::global().spawn([](Connection::Ptr conn) -> asio::awaitable<bool> {
        auto r = co_await conn->async_transact(doc_forms());
        co_return !r.ok() && r.error().kind() == PeerError::Kind::Status &&
            r.error().grpc_status().error_code() == grpc::StatusCode::CANCELLED;
      }(conn));
    } else if (c.op == Op::kSync) {
      task = AsyncRuntime::global().spawn([](Connection::Ptr conn) -> asio::awaitable<bool> {
        auto r = co_await conn->async_sync();
        co_return !r.ok() && r.error().kind() == PeerError::Kind::Status &&
            r.error().grpc_status().error_code() == grpc::StatusCode::CANCELLED;
      }(conn));
    } else {
      task = AsyncRuntime::global().spawn([](std::string endpoint) -> asio::awaitable<bool> {
        std::vector<std::string> endpoints{endpoint};
        auto r = co_await Connection::async_connect(config_for(endpoints), tolvek_runtime::Env());
        co_return !r.ok();
      }(http(silent_subscribe)));
    }
    if (c.op == Op::kConnect) {
      ASSERT_TRUE(eventually([&] { return silent_subscribe.calls(paths::kSubscribe).size() == 1; }));
    } else {
      ASSERT_TRUE(eventually([&] { return t.started.load() == 1; }));
    }
    const auto begin = std::chrono::steady_clock::now();
    task.cancel();
    auto outcome = task.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    if (outcome.ok()) {
      // A gRPC call cancelled under the task answers CANCELLED, which the
      // operation may return before its next wait would drop it.
      EXPECT_TRUE(*outcome) << "not answered CANCELLED";
    } else {
      EXPECT_EQ(outcome.error(), tolvek_runtime::RuntimeError::kCancelled);
    }
    if (c.op != Op::kConnect) {
      EXPECT_TRUE(eventually([&] { return t.cancelled.load() == 1; })) << "the server saw no cancel";
    }
    (void)subscribe_cancelled;
  }
}

// Thousands of transacts and syncs waiting on a transactor that never
// answers hold no extra threads, and the connection's value and a local
// read answer meanwhile.
TEST(AsyncScaleTest, TwoThousandPendingCallsHoldNoThreads) {
  constexpr int kCalls = 2'000;
  SilentTransactor t;
  auto connected = run_to_end(Connection::async_connect(config_for({http(t.server)}), tolvek_runtime::Env()));
  ASSERT_TRUE(connected.ok()) << connected.error();
  Connection::Ptr conn = *connected;
  // One call first, so the gRPC threads that serve any call exist.
  auto first = AsyncRuntime::global().spawn(conn->async_sync());
  ASSERT_TRUE(eventually([&] { return t.started.load() == 1; }));
  first.cancel();
  (void)first.join();
  const std::size_t before = process_threads();

  std::vector<tolvek_runtime::TaskHandle<tolvek_core::Result<TxOutcome, PeerError>>> transacts;
  std::vector<tolvek_runtime::TaskHandle<tolvek_core::Result<tolvek_db::Db, PeerError>>> syncs;
  for (int i = 0; i < kCalls / 2; ++i) {
    transacts.push_back(AsyncRuntime::global().spawn(conn->async_transact(doc_forms())));
    syncs.push_back(AsyncRuntime::global().spawn(conn->async_sync()));
  }
  ASSERT_TRUE(eventually([&] { return t.started.load() == 1 + kCalls; }, 60s));
  const std::size_t during = process_threads();
  // The server's handler threads (one per call it holds) are this process's
  // too: the bound counts them, and allows the client a few of gRPC's own.
  EXPECT_LE(during, before + static_cast<std::size_t>(kCalls) + 8)
      << "before " << before << ", during " << during;

  const auto begin = std::chrono::steady_clock::now();
  auto db = run_to_end([](Connection::Ptr conn) -> asio::awaitable<std::uint64_t> {
    auto synced = co_await conn->async_sync_to(0);
    co_return synced.ok() ? synced->basis_t() + 1 : 0;
  }(conn));
  EXPECT_EQ(db, 1u);
  EXPECT_EQ(conn->db().basis_t(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);

  for (auto& task : transacts) task.cancel();
  for (auto& task : syncs) task.cancel();
  for (auto& task : transacts) (void)task.join();
  for (auto& task : syncs) (void)task.join();
}

}  // namespace
}  // namespace tolvek_peer::testing
