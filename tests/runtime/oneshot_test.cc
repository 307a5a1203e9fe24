/*
 * Covers a channel that carries a single value from one sender to one receiver. A receive ends
 * with the value, with kClosed once no value can come, or with kCancelled through its token.
 * Dropping either half is done by moving it into a local that dies at once, and the other half
 * must notice.
 */
#include "runtime/oneshot.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>

#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace tolvek_runtime {
namespace {

using testing::finishes_promptly;

TEST(Oneshot, ValueSentBeforeOrAfterReceiverWaits) {
  Runtime rt;
  {
    auto [tx, rx] = make_oneshot<std::string>();
    EXPECT_TRUE(tx.send("early"));
    EXPECT_EQ(rx.recv(CancelToken()).value(), "early");
  }
  {
    auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
    // The receiver moves into the task, and the lambda is mutable because receiving is not a const
    // use of it. The move-only payload shows that no copy is needed.
    auto h = rt.spawn([rx = std::move(rx)](const CancelToken& t) mutable { return *rx.recv(t).value(); });
    EXPECT_TRUE(tx.send(std::make_unique<int>(9)));
    EXPECT_EQ(h.join(), 9);
  }
}

TEST(Oneshot, DroppedSenderClosesWaitingReceiver) {
  Runtime rt;
  auto [tx, rx] = make_oneshot<int>();
  // Counted down just before the receive, so the sender may go before or during the wait; both
  // must end in kClosed.
  std::latch waiting(1);
  auto h = rt.spawn([&, rx = std::move(rx)](const CancelToken& t) mutable {
    waiting.count_down();
    return rx.recv(t);
  });
  waiting.wait();
  { auto gone = std::move(tx); }
  ASSERT_TRUE(finishes_promptly(h));
  EXPECT_EQ(h.join().error(), RuntimeError::kClosed);
}

TEST(Oneshot, CancellationReachesBlockedReceiver) {
  Runtime rt;
  auto [tx, rx] = make_oneshot<int>();
  CancelSource source;
  std::latch waiting(1);
  auto h = rt.spawn([&, rx = std::move(rx)]() mutable {
    waiting.count_down();
    return rx.recv(source.token());
  });
  // The receive may not be blocked yet; a token cancelled early must end it as well.
  waiting.wait();
  source.cancel();
  ASSERT_TRUE(finishes_promptly(h));
  EXPECT_EQ(h.join().error(), RuntimeError::kCancelled);
  EXPECT_FALSE(tx.send(1));  // the receiver is gone with its task
}

TEST(Oneshot, SenderSeesReceiverGone) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, TryRecvDoesNotWait) {
  auto [tx, rx] = make_oneshot<int>();
  // Empty here means nothing has been sent yet, not that the channel is closed.
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(tx.send(3));
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.recv(CancelToken()).error(), RuntimeError::kClosed);  // already taken
}

}  // namespace
}  // namespace tolvek_runtime
