#include "runtime/env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "runtime/manual_clock.h"
#include "runtime/sleep.h"
#include "runtime/test_util.h"

namespace tolvek_runtime {
namespace {

using namespace std::chrono_literals;
using testing::finishes_promptly;

class CountingFileSystem final : public FileSystemWrapper {
 public:
  bool has_metadata(const std::filesystem::path& path) const override {
    ++calls;
    return FileSystemWrapper::has_metadata(path);
  }
  mutable int calls = 0;
};

TEST(Env, RealHoldsTheProcessWideParts) {
  const Env env = Env::real();
  EXPECT_EQ(&env.clock(), &Clock::real());
  EXPECT_EQ(&env.runtime(), &Runtime::global());
  EXPECT_EQ(&env.fs(), FileSystem::real().get());
  EXPECT_EQ(&env.wall_clock(), WallClock::real().get());
  EXPECT_EQ(&env.events(), EventSink::standard_error().get());
}

TEST(Env, WithReplacesOnePartAndNullRestoresTheRealOne) {
  auto clock = std::make_shared<ManualClock>();
  auto fs = std::make_shared<CountingFileSystem>();
  const Env base = Env::real();
  const Env scripted = base.with_clock(clock).with_file_system(fs);
  EXPECT_EQ(&scripted.clock(), clock.get());
  EXPECT_EQ(&scripted.fs(), fs.get());
  EXPECT_EQ(&scripted.runtime(), &base.runtime());
  EXPECT_EQ(&base.clock(), &Clock::real());  // the original is unchanged

  EXPECT_TRUE(scripted.fs().has_metadata("/"));
  EXPECT_EQ(fs->calls, 1);

  const Env restored = scripted.with_clock(nullptr).with_file_system(nullptr);
  EXPECT_EQ(&restored.clock(), &Clock::real());
  EXPECT_EQ(&restored.fs(), FileSystem::real().get());
}

TEST(Env, ProcessDefaultIsRealUntilReplaced) {
  EXPECT_EQ(&Env().clock(), &Clock::real());
  auto events = std::make_shared<CapturingEventSink>();
  Env::set_process_default(Env::real().with_events(events));
  const Env taken = Env();
  Env::set_process_default(Env::real());
  EXPECT_EQ(&taken.events(), events.get());
  EXPECT_EQ(&Env().events(), EventSink::standard_error().get());
}

TEST(Env, TasksRunOnItsRuntimeAndSleepOnItsClock) {
  auto runtime = std::make_shared<Runtime>(RuntimeOptions{.max_task_threads = 2, .max_blocking_threads = 1});
  auto clock = std::make_shared<ManualClock>();
  const Env env = Env::real().with_runtime(runtime).with_clock(clock);

  auto blocking = env.spawn_blocking([] { return 7; });
  ASSERT_TRUE(finishes_promptly(blocking));
  EXPECT_EQ(blocking.join(), 7);
  EXPECT_EQ(runtime->blocking_threads(), 1u);

  auto sleeper = env.spawn([env](const CancelToken& token) {
    Deadline hour(token, 1h, env.clock());
    testing::block_until_cancelled(hour.token());
    return hour.expired();
  });
  clock->wait_for_timers(1);
  clock->advance(1h);
  ASSERT_TRUE(finishes_promptly(sleeper));
  EXPECT_TRUE(sleeper.join());
}

TEST(ManualWallClock, StandsStillUntilMoved) {
  ManualWallClock clock(WallTime(std::chrono::nanoseconds(1234)));
  EXPECT_EQ(clock.unix_nanos(), 1234u);
  clock.advance(1us);
  EXPECT_EQ(clock.unix_nanos(), 2234u);
  clock.set(WallTime(-1s));
  EXPECT_EQ(clock.unix_nanos(), 0u);  // before the epoch reads as 0
  EXPECT_GT(WallClock::real()->unix_nanos(), 1'600'000'000'000'000'000u);
}

}  // namespace
}  // namespace tolvek_runtime
