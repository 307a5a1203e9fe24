// The calls beyond the outcomes call_status_test.cc checks: cancellation
// while the library owns the call, before it starts and from outside its
// task; dropping an unfinished call; reading ahead; and
// thousands of calls pending at once without a thread each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <asio/cancellation_state.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/eventually.h"
#include "common/thread_sanitizer.h"
#include "protocol/async_call.h"
#include "protocol/call_forms.h"
#include "protocol/client_fixture.h"
#include "protocol/completion_driver.h"
#include "protocol/receive_limit.h"
#include "runtime/async_runtime.h"
#include "tests/support/callback_server.h"
#include "tests/support/silent_listener.h"
#include "tests/support/test_server.h"

namespace tolvek_protocol {
namespace {

using namespace std::chrono_literals;
using tolvek_runtime::AsyncRuntime;
using tolvek_test::CallbackServer;
using tolvek_test::ClientFixture;
using tolvek_test::eventually;
using tolvek_test::run_to_end;

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::shared_ptr<grpc::Channel> channel_to(const std::string& endpoint) {
  return grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), client_channel_arguments());
}

// A task's outcome, waited for with a bound so a lost completion fails the
// test instead of hanging it.
template <class T>
T finish(tolvek_runtime::TaskHandle<T>& task) {
  EXPECT_TRUE(task.wait_for(tolvek_test::kPatience));
  auto outcome = task.join();
  EXPECT_TRUE(outcome.ok()) << "the task was dropped rather than answered";
  return std::move(outcome).value();
}

// A call pending on a server that never answers ends at once with CANCELLED
// when its task is cancelled, and the server sees the cancellation; the
// call answers CANCELLED rather than being dropped while the library still
// owns it.
TEST(AsyncCall, CancellingAPendingCallEndsItAtOnce) {
  // Warm up: the runtime, the completion driver and the library's own
  // threads exist, and a cancellation has gone through them once.
  {
    CallbackServer server;
    TransactorClient client(channel_to(server.endpoint()), TokenInterceptor());
    auto task = AsyncRuntime::global().spawn(client.async_sync({}));
    ASSERT_TRUE(eventually([&] { return server.started() == 1; }));
    task.cancel();
    (void)finish(task);
  }
  CallbackServer server;
  TransactorClient client(channel_to(server.endpoint()), TokenInterceptor());
  auto task = AsyncRuntime::global().spawn(client.async_sync({}));
  ASSERT_TRUE(eventually([&] { return server.started() == 1; }));
  const auto cancelled_at = std::chrono::steady_clock::now();
  task.cancel();
  auto sync = finish(task);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(eventually([&] { return server.cancelled() == 1; }));
}

// A stream cancelled through its task while a read is in flight answers
// CANCELLED from that read.
TEST(AsyncCall, CancellingTheTaskOfAStreamReadAnswersCancelled) {
  CallbackServer server;
  TransactorClient client(channel_to(server.endpoint()), TokenInterceptor());
  // Set right before the read: the task's cancellation is delivered on its
  // strand, so it reaches the task only once the read waits.
  auto reading = std::make_shared<std::atomic<bool>>(false);
  auto task =
      AsyncRuntime::global().spawn([](TransactorClient client, std::shared_ptr<std::atomic<bool>> reading)
                                       -> asio::awaitable<CallResult<std::optional<pb::SubscribeItem>>> {
        auto stream = co_await client.async_subscribe({});
        if (!stream.ok()) co_return tolvek_core::Err{stream.error()};
        reading->store(true);
        auto item = co_await stream->async_next();
        co_return item;
      }(client, reading));
  ASSERT_TRUE(eventually([&] { return reading->load() && server.started() == 1; }));
  task.cancel();
  auto item = finish(task);
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(eventually([&] { return server.cancelled() == 1; }));
}

// A task cancelled before its call begins answers CANCELLED and sends
// nothing, unary or streaming. The body keeps running past the cancellation
// (as one reading a call to its end does) and starts the call only once its
// task knows it is cancelled; the server would answer at once.
TEST(AsyncCall, ATaskCancelledBeforeTheCallStartsAnswersCancelledAndSendsNothing) {
  enum class Kind { kUnary, kStream };
  for (Kind kind : {Kind::kUnary, Kind::kStream}) {
    SCOPED_TRACE(kind == Kind::kUnary ? "unary" : "stream");
    CallbackServer server(std::string("\x08\x07", 2));
    TransactorClient client(channel_to(server.endpoint()), TokenInterceptor());
    auto task = AsyncRuntime::global().spawn(
        [](TransactorClient client, Kind kind) -> asio::awaitable<std::optional<grpc::Status>> {
          co_await asio::this_coro::throw_if_cancelled(false);
          // Yields the strand until the cancellation has been emitted on it.
          for (;;) {
            const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) break;
            auto ex = co_await asio::this_coro::executor;
            co_await asio::post(ex, asio::use_awaitable);
          }
          if (kind == Kind::kUnary) {
            auto sync = co_await client.async_sync({});
            if (sync.ok()) co_return std::nullopt;
            co_return sync.error();
          }
          auto stream = co_await client.async_subscribe({});
          if (stream.ok()) co_return std::nullopt;
          co_return stream.error();
        }(client, kind));
    task.cancel();
    auto failed = finish(task);
    ASSERT_TRUE(failed.has_value()) << "the call was made";
    EXPECT_EQ(failed->error_code(), grpc::StatusCode::CANCELLED);
    // A call made afterwards is the only one the server sees.
    ASSERT_TRUE(run_to_end(client.async_sync({})).ok());
    EXPECT_EQ(server.started(), 1);
  }
}

// A stream read begun after the task's cancellation reached it elsewhere
// (the task kept reading, as one reading its call to its end does) cancels
// the call: it answers CANCELLED at once, and the server sees it.
TEST(AsyncCall, AStreamReadBegunAfterTheTaskWasCancelledAnswersCancelled) {
  CallbackServer server;
  TransactorClient client(channel_to(server.endpoint()), TokenInterceptor());
  auto opened = std::make_shared<std::atomic<bool>>(false);
  auto task =
      AsyncRuntime::global().spawn([](TransactorClient client, std::shared_ptr<std::atomic<bool>> opened)
                                       -> asio::awaitable<CallResult<std::optional<pb::SubscribeItem>>> {
        co_await asio::this_coro::throw_if_cancelled(false);
        auto stream = co_await client.async_subscribe({});
        if (!stream.ok()) co_return tolvek_core::Err{stream.error()};
        opened->store(true);
        // Yields the strand until the cancellation has been emitted on it,
        // while no read of the stream waits.
        for (;;) {
          const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
          if (state.cancelled() != asio::cancellation_type::none) break;
          auto ex = co_await asio::this_coro::executor;
          co_await asio::post(ex, asio::use_awaitable);
        }
        auto item = co_await stream->async_next();
        co_return item;
      }(client, opened));
  ASSERT_TRUE(eventually([&] { return opened->load() && server.started() == 1; }));
  task.cancel();
  // Bounded here: a read left waiting ends only with the server.
  ASSERT_TRUE(task.wait_for(5s)) << "the read waited on past the cancellation";
  auto item = finish(task);
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(eventually([&] { return server.cancelled() == 1; }));
}

// A stream's canceller ends the live call from another thread: the read in
// flight answers CANCELLED and the server sees the cancellation. Used once
// the call has ended, or after the stream is gone, it does nothing.
TEST(AsyncCall, AStreamsCancellerEndsTheLiveCallAndIsHarmlessAfterwards) {
  {
    CallbackServer server;
    TransactorClient client(channel_to(server.endpoint()), TokenInterceptor());
    auto stream = run_to_end(client.async_subscribe({}));
    ASSERT_TRUE(stream.ok());
    const CallCanceller canceller = stream->canceller();
    auto reading = AsyncRuntime::global().spawn(stream->async_next());
    ASSERT_TRUE(eventually([&] { return server.started() == 1; }));
    std::thread([canceller] { canceller.cancel(); }).join();
    const bool ended = reading.wait_for(tolvek_test::kPatience);
    // Otherwise the task ends the read, which must not outlive the stream.
    if (!ended) reading.cancel();
    auto item = finish(reading);
    EXPECT_TRUE(ended) << "the canceller left the call running";
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(eventually([&] { return server.cancelled() == 1; }));
  }
  ClientFixture f;
  f.server.set_standing(std::string(path::kQuery),
                        tolvek_test::replying({tolvek_test::hex_bytes("08 02")}, grpc::Status::OK));
  CallCanceller canceller;
  {
    auto stream = run_to_end(f.peer.async_query({}));
    ASSERT_TRUE(stream.ok());
    canceller = stream->canceller();
    auto first = run_to_end(stream->async_next());
    ASSERT_TRUE(first.ok() && first->has_value());
    auto end = run_to_end(stream->async_next());
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
    canceller.cancel();
    auto still_end = run_to_end(stream->async_next());
    ASSERT_TRUE(still_end.ok());
    EXPECT_FALSE(still_end->has_value());
  }
  canceller.cancel();
  CallCanceller().cancel();
}

// Dropping calls with a read in flight (left by next_ready) or never read
// returns at once, and the library's completions end the calls: the server
// sees them cancelled. The sanitizer build checks that nothing leaks and
// no completion touches freed memory.
TEST(AsyncCall, DroppingUnfinishedCallsNeitherBlocksNorLeaks) {
  CallbackServer server;
  auto channel = channel_to(server.endpoint());
  auto task = AsyncRuntime::global().spawn(
      [](std::shared_ptr<grpc::Channel> channel) -> asio::awaitable<std::chrono::steady_clock::duration> {
        std::vector<std::unique_ptr<AsyncRawCall>> calls;
        for (int i = 0; i < 2; ++i) {
          auto call =
              co_await AsyncRawCall::async_start(channel, std::string(path::kSubscribe), TokenInterceptor(),
                                                 serialize_request(pb::SubscribeRequest()));
          if (call.ok()) calls.push_back(std::move(call).value());
        }
        if (calls.size() != 2 || calls[0]->next_ready().has_value()) co_return std::chrono::hours(1);
        const auto started = std::chrono::steady_clock::now();
        calls.clear();
        co_return std::chrono::steady_clock::now() - started;
      }(channel));
  auto took = finish(task);
  EXPECT_LT(took, 50ms);
  EXPECT_TRUE(eventually([&] { return server.cancelled() == 2; }));
}

// next_ready answers what has arrived without waiting, and the end of a
// call once its status has come.
TEST(AsyncCall, NextReadyAnswersWithoutWaiting) {
  ClientFixture f;
  f.server.set_standing(std::string(path::kQuery),
                        tolvek_test::replying({tolvek_test::hex_bytes("08 02")}, grpc::Status::OK));
  auto stream = run_to_end(f.peer.async_query({}));
  ASSERT_TRUE(stream.ok());
  std::optional<AsyncServerStream<pb::QueryResultChunk>::Item> first;
  ASSERT_TRUE(eventually([&] { return (first = stream->next_ready()).has_value(); }));
  ASSERT_TRUE(first->ok() && first->value().has_value());
  EXPECT_EQ((*first)->value().shape(), 2);
  std::optional<AsyncServerStream<pb::QueryResultChunk>::Item> end;
  ASSERT_TRUE(eventually([&] { return (end = stream->next_ready()).has_value(); }));
  ASSERT_TRUE(end->ok());
  EXPECT_FALSE(end->value().has_value());
  EXPECT_FALSE(stream->refused());
}

// Reading ahead changes when messages are read, never what the reader is
// answered: every message once, in order, then the call's status, whether
// taken by async_next or next_ready, well past the depth of the read-ahead.
TEST(AsyncCall, ReadingAheadAnswersEveryMessageInOrderThenTheStatus) {
  using Item = AsyncServerStream<pb::QueryResultChunk>::Item;
  struct Case {
    bool read_ahead;
    grpc::Status status;
  };
  const Case cases[] = {{false, grpc::Status::OK},
                        {true, grpc::Status::OK},
                        {true, grpc::Status(grpc::StatusCode::DATA_LOSS, "gone")}};
  constexpr int kMessages = 40;
  std::vector<std::string> messages;
  // QueryResultChunk{shape: i}
  const char* digits = "0123456789ABCDEF";
  for (int i = 1; i <= kMessages; ++i)
    messages.push_back(tolvek_test::hex_bytes(std::string("08 ") + digits[i >> 4] + digits[i & 15]));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.read_ahead ? "ahead " : "") + c.status.error_message());
    ClientFixture f;
    f.server.set_standing(std::string(path::kQuery), tolvek_test::replying(messages, c.status));
    auto stream = run_to_end(f.peer.async_query({}));
    ASSERT_TRUE(stream.ok());
    if (c.read_ahead) stream->read_ahead();
    for (int i = 1; i <= kMessages; ++i) {
      std::optional<Item> item;
      if (i % 3 == 0) {
        ASSERT_TRUE(eventually([&] { return (item = stream->next_ready()).has_value(); }));
      } else {
        item = run_to_end(stream->async_next());
      }
      ASSERT_TRUE(item->ok()) << i;
      ASSERT_TRUE(item->value().has_value()) << i;
      EXPECT_EQ((*item)->value().shape(), i);
    }
    for (int again = 0; again < 2; ++again) {
      Item end = run_to_end(stream->async_next());
      if (c.status.ok()) {
        ASSERT_TRUE(end.ok());
        EXPECT_FALSE(end.value().has_value());
      } else {
        ASSERT_FALSE(end.ok());
        EXPECT_EQ(end.error().error_code(), c.status.error_code());
        EXPECT_EQ(end.error().error_message(), c.status.error_message());
      }
    }
  }
}

// Reading ahead stops at a message over the receive limit: the reader
// still gets every message before it and then the same OUT_OF_RANGE as
// without reading ahead, but no read follows that message, so a server
// cannot fill the client with several of them. Messages this large are held
// back by the connection's flow control until the client reads, so what
// the server managed to write counts the client's reads.
TEST(AsyncCall, ReadingAheadStopsAtAMessageOverTheLimit) {
  constexpr std::size_t kOver = kMaxReceiveMessageBytes + 1024 * 1024;
  constexpr int kOversized = 8;
  auto written = std::make_shared<std::atomic<int>>(0);
  tolvek_test::TestServer server({}, {{std::string(path::kQuery), [written](tolvek_test::Call& call) {
                                         // QueryResultChunk{shape: 1}, then
                                         // the oversized ones
                                         if (!call.write(std::string("\x08\x01", 2))) return;
                                         const std::string big(kOver, 'x');
                                         for (int i = 0; i < kOversized; ++i) {
                                           if (!call.write(big)) return;
                                           written->fetch_add(1);
                                         }
                                         call.finish(grpc::Status::OK);
                                       }}});
  PeerServerClient peer(channel_to(server.endpoint()), TokenInterceptor());
  auto stream = run_to_end(peer.async_query({}));
  ASSERT_TRUE(stream.ok());
  stream->read_ahead();
  auto first = run_to_end(stream->async_next());
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->shape(), 1);
  // The first oversized message gets through; a read-ahead going on past
  // it would let the rest follow within moments.
  ASSERT_TRUE(eventually([&] { return written->load() >= 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(written->load(), 2);
  for (int again = 0; again < 2; ++again) {
    auto over = run_to_end(stream->async_next());
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().error_code(), grpc::StatusCode::OUT_OF_RANGE);
    EXPECT_EQ(over.error().error_message(), message_too_large(kOver).error_message());
  }
}

// A server's trailers-only refusal reads as refused through the awaitable
// stream too; a stream that failed after its headers does not.
TEST(AsyncCall, RefusedIsTheTrailersOnlyEnd) {
  ClientFixture f;
  f.server.set_standing(std::string(path::kSubscribe),
                        tolvek_test::Script().finish(grpc::StatusCode::UNAVAILABLE, "no"));
  f.server.set_standing(std::string(path::kDatoms),
                        tolvek_test::Script().headers().finish(grpc::StatusCode::UNAVAILABLE, "no"));
  auto refused = run_to_end([](TransactorClient c) -> asio::awaitable<bool> {
    auto s = co_await c.async_subscribe({});
    if (!s.ok()) co_return false;
    auto item = co_await s->async_next();
    co_return !item.ok() && s->refused();
  }(f.transactor));
  EXPECT_TRUE(refused);
  auto failed_after_headers = run_to_end([](PeerServerClient c) -> asio::awaitable<bool> {
    auto s = co_await c.async_datoms({});
    if (!s.ok()) co_return true;
    auto item = co_await s->async_next();
    co_return item.ok() || s->refused();
  }(f.peer));
  EXPECT_FALSE(failed_after_headers);
}

// A stream that cannot begin (nothing listens at its port) answers the
// channel's UNAVAILABLE at its first read and reads as refused; so does a
// later read. The start is not waited for
// before the first read, so this is the start's own failure seen through
// the read.
TEST(AsyncCall, AStreamThatCannotBeginIsRefused) {
  PeerServerClient peer(channel_to("127.0.0.1:" + std::to_string(tolvek_test::refused_port())),
                        TokenInterceptor());
  struct Seen {
    grpc::StatusCode first = grpc::StatusCode::OK;
    grpc::StatusCode again = grpc::StatusCode::OK;
    bool refused = false;
  };
  auto seen = run_to_end([](PeerServerClient c) -> asio::awaitable<Seen> {
    Seen out;
    auto s = co_await c.async_query({});
    if (!s.ok()) co_return out;
    auto first = co_await s->async_next();
    if (!first.ok()) out.first = first.error().error_code();
    auto again = co_await s->async_next();
    if (!again.ok()) out.again = again.error().error_code();
    out.refused = s->refused();
    co_return out;
  }(peer));
  EXPECT_EQ(seen.first, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(seen.again, grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(seen.refused);
}

// Five thousand unary calls (a tenth under ThreadSanitizer) pending at
// once on a server that holds them add no thread (the bound: the runtime's workers, the completion driver
// and the library's own, all there before), and a call to a healthy server
// meanwhile answers promptly. Cancelling them all ends every one.
TEST(AsyncCall, ThousandsOfPendingCallsHoldNoThreads) {
  constexpr int kCalls = tolvek_test::scale_count(5000);
  CallbackServer holding;
  CallbackServer healthy(std::string("\x08\x07", 2));
  TransactorClient held(channel_to(holding.endpoint()), TokenInterceptor());
  TransactorClient answering(channel_to(healthy.endpoint()), TokenInterceptor());
  // Warm up: the runtime, the driver and both connections exist.
  ASSERT_TRUE(run_to_end(answering.async_sync({})).ok());
  auto first = AsyncRuntime::global().spawn(held.async_sync({}));
  ASSERT_TRUE(eventually([&] { return holding.started() == 1; }));
  first.cancel();
  (void)finish(first);
  const std::size_t before = process_threads();

  std::vector<tolvek_runtime::TaskHandle<CallResult<pb::SyncResponse>>> tasks;
  tasks.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) tasks.push_back(AsyncRuntime::global().spawn(held.async_sync({})));
  ASSERT_TRUE(eventually([&] { return holding.started() == kCalls + 1; }));
  const std::size_t during = process_threads();
  // gRPC's own pools may add a few threads under load; a thread per call
  // would add thousands.
  EXPECT_LE(during, before + 8) << "before " << before;

  const auto asked = std::chrono::steady_clock::now();
  auto answer = run_to_end(answering.async_sync({}));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->basis_t(), 7u);

  for (auto& task : tasks) task.cancel();
  for (auto& task : tasks) {
    auto sync = finish(task);
    ASSERT_FALSE(sync.ok());
    EXPECT_EQ(sync.error().error_code(), grpc::StatusCode::CANCELLED);
  }
  EXPECT_TRUE(eventually([&] { return holding.cancelled() == kCalls + 1; }));
}

}  // namespace
}  // namespace tolvek_protocol
