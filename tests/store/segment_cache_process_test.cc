// The cache directory across processes: the LOCK keeps a second process
// out, and a process killed in the middle of admissions leaves a directory
// that reopens cleanly and serves only verified blobs.
//
// The other process is this test binary run again with a filter that
// selects one of the SegmentCacheChild cases and the environment variables
// below; without them those cases skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/run_to_end.h"
#include "runtime/async_runtime.h"
#include "segment_cache_fixture.h"

extern char** environ;

namespace tolvek_store {
namespace {

namespace fs = std::filesystem;
using testing::id_of;

constexpr char kDirVar[] = "TOLVEK_CACHE_CHILD_DIR";
constexpr std::uint64_t kCrashCapacity = 16 * 1024;
constexpr int kOpened = 0, kRefused = 3, kOtherFailure = 4;

// The child reports progress on this descriptor (its stdout carries the
// test runner's own output).
constexpr int kProgressFd = 3;

// A running copy of this binary; kProgressFd is a pipe when `pipe_out`.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its progress pipe, or -1

  static Child spawn(const std::string& test, const fs::path& dir, bool pipe_out) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kDirVar) + "=" + dir.string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=SegmentCacheChild." + test;
    char* argv[] = {exe.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int fds[2] = {-1, -1};
    if (pipe_out) {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, fds[1], kProgressFd);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_out) {
      ::close(fds[1]);
      child.out = fds[0];
    }
    return child;
  }

  // Its exit status, or -signal when a signal ended it.
  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (out >= 0) ::close(out);
    out = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
};

const char* child_dir() { return std::getenv(kDirVar); }

TEST(SegmentCacheChild, TryOpen) {
  if (child_dir() == nullptr) GTEST_SKIP() << "run by SegmentCacheProcessTest";
  auto cache = SegmentCache::open(SegmentCacheConfig{child_dir(), 1 << 20, 0});
  if (cache.ok()) std::_Exit(kOpened);
  const bool refused = cache.error().message().starts_with("segment cache directory is already owned: ");
  std::_Exit(refused ? kRefused : kOtherFailure);
}

TEST(SegmentCacheChild, AdmitUntilKilled) {
  if (child_dir() == nullptr) GTEST_SKIP() << "run by SegmentCacheProcessTest";
  const auto env = tolvek_runtime::Env().with_events(tolvek_runtime::EventSink::discard());
  auto cache = SegmentCache::open(SegmentCacheConfig{child_dir(), kCrashCapacity, 4096}, env);
  if (!cache.ok()) std::_Exit(kOtherFailure);
  testing::ScriptedReader reader;
  for (int i = 0; i < 100000; ++i) {
    const std::string blob = testing::blob_text(100 + static_cast<std::size_t>(i * 797 % 3000), i);
    reader.put(blob);
    if (!testing::get_or_load(**cache, id_of(blob), reader).ok()) std::_Exit(kOtherFailure);
    // One byte per admission tells the parent how far it got.
    if (::write(kProgressFd, "+", 1) != 1) std::_Exit(kOtherFailure);
  }
  std::_Exit(kOpened);
}

// The same through awaited requests, which answer before their admission
// is on disk: a background admitter writes it unsynced and a background
// writer flushes and names it in the index.
TEST(SegmentCacheChild, AdmitAwaitedUntilKilled) {
  if (child_dir() == nullptr) GTEST_SKIP() << "run by SegmentCacheProcessTest";
  const auto env = tolvek_runtime::Env().with_events(tolvek_runtime::EventSink::discard());
  auto cache = SegmentCache::open(SegmentCacheConfig{child_dir(), kCrashCapacity, 4096}, env);
  if (!cache.ok()) std::_Exit(kOtherFailure);
  testing::ScriptedReader reader;
  for (int i = 0; i < 100000; ++i) {
    const std::string blob = testing::blob_text(100 + static_cast<std::size_t>(i * 797 % 3000), i);
    reader.put(blob);
    auto got = tolvek_test::run_to_end((*cache)->async_get_or_load(id_of(blob), reader));
    if (!got.ok()) std::_Exit(kOtherFailure);
    if (::write(kProgressFd, "+", 1) != 1) std::_Exit(kOtherFailure);
  }
  std::_Exit(kOpened);
}

class SegmentCacheProcessTest : public ::testing::Test, protected testing::CacheDirFixture {};

TEST_F(SegmentCacheProcessTest, AnotherProcessIsKeptOutWhileTheCacheIsOpen) {
  auto cache = open(1 << 20);
  EXPECT_EQ(Child::spawn("TryOpen", dir(), false).wait(), kRefused);
  cache.reset();
  EXPECT_EQ(Child::spawn("TryOpen", dir(), false).wait(), kOpened);
}

TEST_F(SegmentCacheProcessTest, KilledDuringAdmissionsReopensClean) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Child child = Child::spawn("AdmitUntilKilled", dir(), true);
    // Let it finish a few admissions, then kill it inside the next one.
    const int wanted = 1 + round % 5;
    char buf[8];
    int got = 0;
    while (got < wanted) {
      const ssize_t n = ::read(child.out, buf, static_cast<std::size_t>(wanted - got));
      if (n <= 0) break;
      got += static_cast<int>(n);
    }
    ASSERT_EQ(got, wanted) << "the child stopped early";
    ::kill(child.pid, SIGKILL);
    EXPECT_EQ(child.wait(), -SIGKILL);

    auto cache = open(kCrashCapacity);
    EXPECT_TRUE(fs::is_empty(dir() / "tmp"));
    const DiskIndex index = testing::steps(cache).disk_index();
    EXPECT_FALSE(index.empty());
    for (const auto& [id, entry] : index) {
      auto bytes = testing::disk_get(*cache, id);
      ASSERT_TRUE(bytes) << id;
      EXPECT_EQ(digest(bytes->span()), id);
    }
    EXPECT_EQ(cache->metrics()->disk_corrupt_discarded, 0u);
    EXPECT_LE(cache->metrics()->disk_bytes, kCrashCapacity);
  }
}

TEST_F(SegmentCacheProcessTest, KilledDuringAwaitedAdmissionsReopensClean) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Child child = Child::spawn("AdmitAwaitedUntilKilled", dir(), true);
    // Killed after some answers, at any point of the queued admissions'
    // files, the flush or the index write that follow them.
    const int wanted = 1 + round * 7 % 40;
    char buf[64];
    int got = 0;
    while (got < wanted) {
      const ssize_t n = ::read(child.out, buf, static_cast<std::size_t>(wanted - got));
      if (n <= 0) break;
      got += static_cast<int>(n);
    }
    ASSERT_EQ(got, wanted) << "the child stopped early";
    ::kill(child.pid, SIGKILL);
    EXPECT_EQ(child.wait(), -SIGKILL);

    auto cache = open(kCrashCapacity);
    EXPECT_TRUE(fs::is_empty(dir() / "tmp"));
    // Answered admissions may not have reached the disk: whatever did is
    // served, verified.
    const DiskIndex index = testing::steps(cache).disk_index();
    for (const auto& [id, entry] : index) {
      auto bytes = testing::disk_get(*cache, id);
      ASSERT_TRUE(bytes) << id;
      EXPECT_EQ(digest(bytes->span()), id);
    }
    EXPECT_EQ(cache->metrics()->disk_corrupt_discarded, 0u);
    EXPECT_LE(cache->metrics()->disk_bytes, kCrashCapacity);
  }
}

}  // namespace
}  // namespace tolvek_store
