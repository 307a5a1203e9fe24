#include "db/build_once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvek_db {
namespace {

TEST(BuildOnceCellTest, RacingFirstReadersBuildOnce) {
  for (int round = 0; round < 20; ++round) {
    BuildOnceCell<std::vector<int>> cell;
    std::atomic<int> builds{0};
    std::atomic<bool> go{false};
    std::vector<const std::vector<int>*> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        seen[t] = &cell.get_or_init([&] {
          builds.fetch_add(1);
          std::this_thread::yield();
          return std::vector<int>(1000, round);
        });
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(builds.load(), 1);
    for (auto* p : seen) EXPECT_EQ(p, cell.get());
    EXPECT_EQ((*cell.get())[999], round);
  }
}

TEST(BuildOnceCellTest, FailedBuildLeavesTheCellEmptyForTheNextCaller) {
  BuildOnceCell<std::string> cell;
  EXPECT_THROW(cell.get_or_init([]() -> std::string { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get_or_init([] { return std::string("built"); }), "built");
  EXPECT_EQ(cell.get_or_init([] { return std::string("again"); }), "built");
}

TEST(BuildOnceCellTest, WaitersTakeOverWhenTheBuilderThrows) {
  BuildOnceCell<int> cell;
  std::atomic<int> attempts{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      try {
        cell.get_or_init([&] {
          // The first two builds fail; a later one succeeds.
          if (attempts.fetch_add(1) < 2) throw std::runtime_error("transient");
          return 42;
        });
      } catch (const std::runtime_error&) {
        failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 42);
  EXPECT_EQ(attempts.load(), failures.load() + 1);
}

TEST(BuildOnceCellTest, SetFillsOnlyAnEmptyCell) {
  BuildOnceCell<int> cell;
  EXPECT_TRUE(cell.set(1));
  EXPECT_FALSE(cell.set(2));
  EXPECT_EQ(cell.get_or_init([] { return 3; }), 1);
}

TEST(BuildOnceCellTest, BuildThatNeedsItsOwnCellThrowsInsteadOfHanging) {
  BuildOnceCell<int> cell;
  EXPECT_THROW(cell.get_or_init([&] { return cell.get_or_init([] { return 1; }) + 1; }), std::logic_error);
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get_or_init([] { return 5; }), 5);
}

}  // namespace
}  // namespace tolvek_db
