// The deep stack: helpers with a large stack, kept between calls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "query/exec/stack.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVEK_SANITIZED_STACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVEK_SANITIZED_STACK 1
#endif
#endif

namespace tolvek_query::exec {
namespace {

constexpr size_t kFrameBytes = size_t{64} << 10;

// Recurses `levels` deep with a 64 KiB frame per level, touching every
// page of each frame.
__attribute__((noinline)) size_t dig(size_t levels) {
  volatile char frame[kFrameBytes];
  for (size_t i = 0; i < kFrameBytes; i += 4096) frame[i] = static_cast<char>(levels);
  if (levels == 0) return frame[0];
  return dig(levels - 1) + frame[4096];
}

// The process's resident memory in bytes.
size_t resident() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0, rss = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return rss * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(DeepStack, RunsOnAHelperWhoseStackHoldsADeepCall) {
  EXPECT_FALSE(on_deep_stack());
  bool deep = false;
  size_t sum = 0;
  // 1,600 levels of 64 KiB: 100 MiB, far past a default thread stack.
  ASSERT_TRUE(run_on_deep_stack([&] {
    deep = on_deep_stack();
    sum = dig(1600);
  }));
  EXPECT_TRUE(deep);
  EXPECT_GT(sum, 0u);
  EXPECT_FALSE(on_deep_stack());
}

TEST(DeepStack, WhatTheFunctionThrowsReachesTheCallerAndTheHelperServesAgain) {
  for (int round = 0; round < 3; ++round) {
    try {
      run_on_deep_stack([] { throw std::runtime_error("thrown on the helper"); });
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "thrown on the helper");
    }
    bool ran = false;
    EXPECT_TRUE(run_on_deep_stack([&] { ran = true; }));
    EXPECT_TRUE(ran);
  }
}

TEST(DeepStack, ManyCallersAtOnceEachRunTheirOwnFunction) {
  // More callers than helpers kept idle: extra helpers start and end.
  constexpr int kThreads = 12;
  constexpr int kCalls = 40;
  std::atomic<int> wrong{0}, ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int expected = t * kCalls + i;
        int seen = -1;
        const std::thread::id caller = std::this_thread::get_id();
        bool other_thread = false;
        if (!run_on_deep_stack([&] {
              seen = expected;
              other_thread = std::this_thread::get_id() != caller && on_deep_stack();
            }))
          continue;
        ran.fetch_add(1);
        if (seen != expected || !other_thread) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ran.load(), kThreads * kCalls);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DeepStack, ADeepCallLeavesItsStackPagesBehind) {
#ifdef TOLVEK_SANITIZED_STACK
  GTEST_SKIP() << "sanitizers keep frames and shadow memory of their own";
#endif
  ASSERT_TRUE(run_on_deep_stack([] {}));  // a helper is idle
  const size_t before = resident();
  size_t during = 0;
  // 2,000 levels of 64 KiB: 125 MiB of stack touched.
  ASSERT_TRUE(run_on_deep_stack([&] {
    dig(2000);
    during = resident();
  }));
  const size_t after = resident();
  EXPECT_GT(during, before + (size_t{100} << 20));
  EXPECT_LT(after, before + (size_t{16} << 20));
}

TEST(DeepStack, AForkedChildStartsItsOwnHelpers) {
  // The parent keeps an idle helper; the child has none of its threads.
  ASSERT_TRUE(run_on_deep_stack([] {}));
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);  // a child waiting on a helper that does not exist ends here
    bool deep = false;
    const bool ran = run_on_deep_stack([&] { deep = on_deep_stack(); });
    _exit(ran && deep ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tolvek_query::exec
