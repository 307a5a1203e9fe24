// The remote peer's calls under load and cancellation: cancelling a call
// the server holds (by the token and by the task),
// thousands of calls pending at once on no threads, and connects pending on
// a listener that never answers, with their timeout on the caller's clock
// and their sockets closed once cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/remote/remote_peer.h"
#include "common/run_to_end.h"
#include "peer/channel.h"
#include "runtime/async_runtime.h"
#include "runtime/manual_clock.h"
#include "tests/support/callback_server.h"
#include "tests/support/messages.h"
#include "tests/support/scripted_server.h"
#include "tests/support/silent_listener.h"

namespace tolvek_client_test {
namespace {

using namespace std::chrono_literals;
using tolvek_client::ClientError;
using tolvek_client::ClientResult;
using tolvek_client::ClientView;
using tolvek_client::RemotePeer;
using tolvek_edn::Edn;
using tolvek_runtime::AsyncRuntime;
using tolvek_runtime::TaskHandle;
using tolvek_test::run_to_end;
using tolvek_test::Script;
using tolvek_test::ScriptedServer;
namespace msg = tolvek_test::msg;
namespace paths = tolvek_test::paths;

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::size_t process_sockets() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Polls `done` for up to 10 s.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A task's outcome, waited for with a bound so a lost completion fails the
// test instead of hanging it; nullopt when the task was dropped.
template <class T>
std::optional<T> finish(TaskHandle<T>& task) {
  EXPECT_TRUE(eventually([&] { return task.is_finished(); })) << "the task never ended";
  if (!task.is_finished()) return std::nullopt;
  auto outcome = task.join();
  if (!outcome.ok()) return std::nullopt;
  return std::move(outcome).value();
}

template <class T>
void expect_cancelled(const std::optional<ClientResult<T>>& r) {
  ASSERT_TRUE(r.has_value()) << "dropped rather than answered";
  ASSERT_FALSE(r->ok());
  ASSERT_EQ(r->error().kind(), ClientError::Kind::Status);
  EXPECT_EQ(r->error().grpc_status().error_code(), grpc::StatusCode::CANCELLED);
}

std::string http(const std::string& endpoint) { return "http://" + endpoint; }

RemotePeer connect_to(const std::string& endpoint) {
  auto peer = run_to_end(RemotePeer::async_connect(http(endpoint), "db", std::nullopt, std::nullopt));
  EXPECT_TRUE(peer.ok()) << peer.error();
  return std::move(peer).value();
}

// A peer server whose Query, DbStats and Transact calls hang until the
// client cancels; it counts the cancellations it sees.
class HeldCallsTest : public ::testing::Test {
 protected:
  HeldCallsTest()
      : server_({}, {{paths::kQuery, hold()}, {paths::kDbStats, hold()}, {paths::kPeerTransact, hold()}}),
        peer_(connect_to(server_.endpoint())) {}

  tolvek_test::Handler hold() {
    return [this](tolvek_test::Call& call) {
      call.hang();
      if (call.cancelled()) seen_cancelled_.fetch_add(1);
    };
  }

  std::atomic<int> seen_cancelled_{0};
  ScriptedServer server_;
  RemotePeer peer_;
};

// A call the server holds ends at once with the call's CANCELLED status,
// when its task is cancelled; the server sees it end.
TEST_F(HeldCallsTest, CancellingAPendingCallEndsItAtOnce) {
  struct Op {
    const char* name;
    const char* path;
    // Starts the operation and waits for its cancelled outcome.
    std::function<void()> run;
  };
  auto run = [this](const char* path, auto start) {
    const std::size_t calls = server_.calls(path).size();
    auto task = AsyncRuntime::global().spawn(start());
    ASSERT_TRUE(eventually([&] { return server_.calls(path).size() == calls + 1; }));
    const int seen = seen_cancelled_.load();
    const auto cancelled_at = std::chrono::steady_clock::now();
    task.cancel();
    expect_cancelled(finish(task));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
    EXPECT_TRUE(eventually([&] { return seen_cancelled_.load() == seen + 1; })) << "the server never saw it";
  };
  const auto backend = peer_.backend();
  const Edn query = Edn::Vector({Edn::keyword("find"), Edn::Symbol("?e")});
  const std::vector<Op> ops = {
      {"query", paths::kQuery,
       [&] {
         run(paths::kQuery,
             [&] { return backend->async_query(ClientView::current(), query, {}, std::nullopt, nullptr); });
       }},
      {"stats", paths::kDbStats,
       [&] { run(paths::kDbStats, [&] { return backend->async_stats(ClientView::current()); }); }},
      {"transact", paths::kPeerTransact,
       [&] { run(paths::kPeerTransact, [&] { return peer_.async_transact({}); }); }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    op.run();
  }
}

// Thousands of calls pending on a server that never answers hold no thread
// each: the process keeps its workers, blocking pool and gRPC's threads,
// and a call to a healthy server still answers at once.
TEST(RemoteAsyncScale, PendingCallsHoldNoThreads) {
  constexpr int kCalls = 5000;
  tolvek_test::CallbackServer holding;
  ScriptedServer healthy;
  healthy.set_standing(paths::kDbStats, Script().send(msg::db_stats(7, 1, 1, 1)));
  const RemotePeer held = connect_to(holding.endpoint());
  const RemotePeer answering = connect_to(healthy.endpoint());
  auto stats = [](const RemotePeer& peer) {
    return AsyncRuntime::global().spawn(peer.backend()->async_stats(ClientView::current()));
  };
  // Warm up: the runtime, the completion driver and both connections exist.
  auto warm = stats(answering);
  auto warmed = finish(warm);
  ASSERT_TRUE(warmed.has_value() && warmed->ok());
  const std::size_t before = process_threads();

  const Edn query = Edn::Vector({Edn::keyword("find"), Edn::Symbol("?e")});
  std::vector<TaskHandle<ClientResult<tolvek_client::DbStats>>> stats_tasks;
  std::vector<TaskHandle<ClientResult<tolvek_client::QueryResult>>> query_tasks;
  for (int i = 0; i < kCalls; ++i) {
    if (i % 2 == 0) {
      stats_tasks.push_back(stats(held));
    } else {
      query_tasks.push_back(AsyncRuntime::global().spawn(
          held.backend()->async_query(ClientView::current(), query, {}, std::nullopt, nullptr)));
    }
  }
  ASSERT_TRUE(eventually([&] { return holding.started() == kCalls; })) << holding.started();
  const std::size_t during = process_threads();
  // gRPC's own pools may add a few threads under load; a thread per call
  // would add thousands.
  EXPECT_LE(during, before + 8) << "before " << before;

  auto answer_task = stats(answering);
  const auto asked = std::chrono::steady_clock::now();
  auto answer = finish(answer_task);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  ASSERT_TRUE(answer.has_value() && answer->ok());
  EXPECT_EQ((*answer)->basis_t, 7u);

  for (auto& task : stats_tasks) task.cancel();
  for (auto& task : query_tasks) task.cancel();
  for (auto& task : stats_tasks) expect_cancelled(finish(task));
  for (auto& task : query_tasks) expect_cancelled(finish(task));
  EXPECT_TRUE(eventually([&] { return holding.cancelled() == kCalls; })) << holding.cancelled();
}

// The connect timeout runs on the clock given: it ends the wait when the
// clock passes 10 s, not before, with connect's transport error.
TEST(RemoteAsyncConnect, TimesOutOnTheCallersClock) {
  tolvek_test::SilentListener listener;
  tolvek_runtime::ManualClock clock;
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(listener.port());
  auto task = AsyncRuntime::global().spawn(
      RemotePeer::async_connect(endpoint, "db", std::nullopt, tolvek_peer::TlsSettings{}, clock));
  ASSERT_TRUE(eventually([&] { return listener.accepted() == 1; }));
  clock.advance(tolvek_peer::kConnectTimeout - 1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(task.is_finished()) << "gave up before the connect timeout";
  clock.advance(1ms);
  auto r = finish(task);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind(), ClientError::Kind::Transport);
  EXPECT_EQ(r->error().transport_error().cause(), "connecting to " + endpoint + " timed out after 10 s");
}

// Hundreds of connects pending on a listener that never completes a TLS
// handshake hold no thread each; cancelled, they end at once and close
// their sockets.
TEST(RemoteAsyncConnect, PendingConnectsHoldNoThreadsAndCancelledOnesCloseTheirSockets) {
  constexpr int kConnects = 300;
  tolvek_test::SilentListener listener;
  tolvek_runtime::ManualClock clock;  // the connect timeout never passes
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(listener.port());
  const std::size_t threads_before = process_threads();
  const std::size_t sockets_before = process_sockets();

  std::vector<TaskHandle<ClientResult<RemotePeer>>> tasks;
  for (int i = 0; i < kConnects; ++i) {
    tasks.push_back(AsyncRuntime::global().spawn(
        RemotePeer::async_connect(endpoint, "db", std::nullopt, tolvek_peer::TlsSettings{}, clock)));
  }
  ASSERT_TRUE(eventually([&] { return listener.accepted() == kConnects; })) << listener.accepted();
  // TLS handshakes run on gRPC's executor, whose threads grow with the
  // load up to its own cap; a thread per connect would add hundreds.
  EXPECT_LE(process_threads(), threads_before + 16);
  // Each connect's own socket, and the listener's end of it.
  // Each pending connect holds its end and the listener the other; sockets
  // an earlier test left may close meanwhile, so only half are counted on.
  EXPECT_GE(process_sockets(), sockets_before + kConnects);

  const auto cancelled_at = std::chrono::steady_clock::now();
  for (auto& task : tasks) task.cancel();
  for (int i = 0; i < kConnects; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(eventually([&] { return tasks[i].is_finished(); }));
    // A cancelled task is dropped at its wait.
    auto outcome = tasks[i].join();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), tolvek_runtime::RuntimeError::kCancelled);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  // Only the listener's ends stay open, until it goes.
  EXPECT_TRUE(eventually([&] { return process_sockets() <= sockets_before + kConnects; }))
      << process_sockets() << " sockets, " << sockets_before << " before";
}

}  // namespace
}  // namespace tolvek_client_test
