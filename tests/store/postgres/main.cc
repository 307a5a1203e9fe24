// Entry point of the PostgreSQL store tests. Without a server (and without
// TOLVEK_REQUIRE_PG=1) every test skips, and a run that skipped tests and
// failed none exits with TOLVEK_TEST_SKIP_EXIT, which ctest reports as
// "Skipped" (SKIP_RETURN_CODE) instead of as passed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "test_server.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const int failed = RUN_ALL_TESTS(); failed != 0) return failed;
  const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
  if (run.skipped_test_count() == 0) return 0;
  std::string why;
  (void)tolvek_store::testing::TestServer::find(&why);
  std::printf("%d of %d PostgreSQL store tests skipped: %s\n", run.skipped_test_count(),
              run.test_to_run_count(), why.empty() ? "see above" : why.c_str());
  return TOLVEK_TEST_SKIP_EXIT;
}
