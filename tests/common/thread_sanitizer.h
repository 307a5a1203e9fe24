// Test helper shared by the module tests: what a ThreadSanitizer build
// cannot run as it is.
//
// ThreadSanitizer slows instrumented code several times over and keeps a
// shadow of every access, so the scale tests (thousands of pending
// operations) run a smaller count there: what they assert (no thread per
// waiter, every waiter ends) holds for any count. A forked child of a
// multi-threaded process cannot start threads of its own under
// ThreadSanitizer (its runtime's state is the parent's, half-copied), so
// tests that do that skip there.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define TOLVEK_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOLVEK_TEST_THREAD_SANITIZER 1
#endif
#endif

namespace tolvek_test {

#ifdef TOLVEK_TEST_THREAD_SANITIZER
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The count a scale test runs: `count`, or a tenth of it (at least one)
// under ThreadSanitizer.
constexpr int scale_count(int count) { return kThreadSanitizer ? (count / 10 > 0 ? count / 10 : 1) : count; }

}  // namespace tolvek_test

// Skips the current test under ThreadSanitizer, saying why.
#define TOLVEK_SKIP_UNDER_THREAD_SANITIZER(why)                 \
  do {                                                          \
    if (::tolvek_test::kThreadSanitizer) GTEST_SKIP() << (why); \
  } while (false)
