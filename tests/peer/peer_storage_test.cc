// The default awaitable forms of PeerStorage run the blocking call as a
// job of the blocking pool. A cancelled wait ends at once and leaves that
// job running: the job must keep its storage, which the caller may drop as
// soon as the wait has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "peer/peer_storage.h"
#include "runtime/async_runtime.h"

namespace tolvek_peer {
namespace {

using namespace std::chrono_literals;
using tolvek_runtime::CancelToken;
using tolvek_test::eventually;

// What happened, in order, seen from the pool's thread and the test's.
struct Events {
  std::atomic<bool> started{false};
  std::mutex mu;
  std::vector<std::string> log;

  void record(std::string what) {
    std::lock_guard lock(mu);
    log.push_back(std::move(what));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return log;
  }
};

// Keeps the default awaitable forms. Its reads wait for their token, then
// linger a little and use the storage's own members before answering, as
// a read that is slow to notice its cancellation does.
class LingeringStorage final : public PeerStorage {
 public:
  explicit LingeringStorage(std::shared_ptr<Events> events) : events_(std::move(events)) {}
  ~LingeringStorage() override { events_->record("storage destroyed"); }

  BlobResult get_blob(const tolvek_store::BlobId&, const CancelToken& cancel) const override {
    return linger(cancel);
  }
  BlobResult get_peer_root(std::string_view, const CancelToken& cancel) const override {
    return linger(cancel);
  }

 private:
  BlobResult linger(const CancelToken& cancel) const {
    events_->started = true;
    while (!cancel.is_cancelled()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    events_->record("read ended");
    return std::optional<tolvek_store::SharedBytes>{};
  }

  std::shared_ptr<Events> events_;
};

TEST(PeerStorageDefaultForms, ACancelledWaitLeavesItsRunningReadTheStorage) {
  for (const bool root : {false, true}) {
    SCOPED_TRACE(root ? "async_get_peer_root" : "async_get_blob");
    auto events = std::make_shared<Events>();
    auto storage = std::make_shared<LingeringStorage>(events);
    auto task =
        root ? tolvek_runtime::AsyncRuntime::global().spawn(storage->async_get_peer_root("r", CancelToken()))
             : tolvek_runtime::AsyncRuntime::global().spawn(
                   storage->async_get_blob(tolvek_store::digest(tolvek_store::as_bytes("b")), CancelToken()));
    ASSERT_TRUE(eventually([&] { return events->started.load(); }));

    task.cancel();
    EXPECT_FALSE(task.join().ok()) << "the wait ends at once, cancelled";
    storage.reset();  // the caller's hold ends with its wait

    ASSERT_TRUE(eventually([&] { return events->seen().size() == 2; }));
    EXPECT_EQ(events->seen(), (std::vector<std::string>{"read ended", "storage destroyed"}));
  }
}

}  // namespace
}  // namespace tolvek_peer
