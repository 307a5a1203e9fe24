/*
 * Checks that an environment groups a clock, file system, wall clock and event sink, and that
 * deriving one with a part replaced leaves the environment it came from as it was. Parts are
 * compared by address, so a pass means the very same object, not an equal one. The process default
 * is state shared by the whole test binary, which is why the test that replaces it also puts it
 * back. Manual clocks stand in where time has to move in exact steps.
 */
#include "runtime/env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "runtime/manual_clock.h"
#include "runtime/test_util.h"

namespace tolvek_runtime {
namespace {

using namespace std::chrono_literals;

class CountingFileSystem final : public FileSystemWrapper {
 public:
  bool has_metadata(const std::filesystem::path& path) const override {
    // The count goes up before the call is forwarded, so a probe is counted whatever the wrapped
    // file system answers.
    ++calls;
    return FileSystemWrapper::has_metadata(path);
  }
  // Mutable because the override that counts is const.
  mutable int calls = 0;
};

TEST(Env, RealHoldsTheProcessWideParts) {
  const Env env = Env::real();
  EXPECT_EQ(&env.clock(), &Clock::real());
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
  // A part that was not replaced is shared with the base.
  EXPECT_EQ(&scripted.wall_clock(), &base.wall_clock());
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
  // Taken while the capturing sink is the default. The reset below must not reach it: an Env keeps
  // the parts it was built with.
  const Env taken = Env();
  Env::set_process_default(Env::real());
  EXPECT_EQ(&taken.events(), events.get());
  EXPECT_EQ(&Env().events(), EventSink::standard_error().get());
}

// Warnings are for an operator and printed; Debug events only reach a sink
// installed on purpose.
TEST(Env, StandardErrorPrintsWarningsOnly) {
  const struct {
    EventLevel level;
    std::string printed;
  } cases[] = {{EventLevel::Warning, "WARN t: m a=1\n"}, {EventLevel::Debug, ""}};
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    Env::real().events().emit(Event{"t", c.level, "m", {{"a", "1"}}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
  }
}

TEST(Env, TimersRunOnItsClock) {
  auto clock = std::make_shared<ManualClock>();
  const Env env = Env::real().with_clock(clock);

  bool fired = false;
  // The callback refers to `fired`, which is declared first and so outlives the timer.
  Timer hour = env.clock().call_at(env.clock().now() + 1h, [&] { fired = true; });
  clock->advance(59min);
  EXPECT_FALSE(fired);
  // 59 + 1 minutes lands exactly on the deadline, which must already count as due.
  clock->advance(1min);
  EXPECT_TRUE(fired);
}

TEST(ManualWallClock, StandsStillUntilMoved) {
  ManualWallClock clock(WallTime(std::chrono::nanoseconds(1234)));
  EXPECT_EQ(clock.unix_nanos(), 1234u);
  clock.advance(1us);
  // 1234 ns plus 1 us (1000 ns) is 2234.
  EXPECT_EQ(clock.unix_nanos(), 2234u);
  clock.set(WallTime(-1s));
  EXPECT_EQ(clock.unix_nanos(), 0u);  // before the epoch reads as 0
  // A floor of 1.6e9 seconds in nanoseconds; a count in microseconds or seconds would fall far
  // below it.
  EXPECT_GT(WallClock::real()->unix_nanos(), 1'600'000'000'000'000'000u);
}

}  // namespace
}  // namespace tolvek_runtime
