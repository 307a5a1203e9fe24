// The segment cache against hostile contents of its own directory: special
// files and links where it expects its files, and a LOCK deleted under it.
// A cache that blocks on such a file would hang the test, so each step
// that could block runs on a helper thread with a bound; past the bound the
// test releases the thread itself (by opening the FIFO from the other end)
// and fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "segment_cache_fixture.h"

namespace tolvek_store {
namespace {

namespace fs = std::filesystem;
using testing::id_of;
using testing::ScratchDir;
using testing::text_of;

// Runs `step` on a helper thread. When it is still running after a generous
// bound, opens `fifo` for writing and then reading, which ends any open or
// read blocked on it, and reports the hang.
::testing::AssertionResult finishes_without_blocking(const std::function<void()>& step,
                                                     const fs::path& fifo) {
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    done.get();
    return ::testing::AssertionSuccess();
  }
  // The FIFO may have been renamed; try both names the cache could use.
  for (const fs::path& p : {fifo, fifo.parent_path() / "index.corrupt-1234"}) {
    const int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  done.wait();
  return ::testing::AssertionFailure() << "blocked on the FIFO " << fifo;
}

class SegmentCacheHardeningTest : public ::testing::Test, public testing::CacheDirFixture {
 protected:
  std::unique_ptr<SegmentCache> opened_;
  testing::ScriptedReader reader_;
};

TEST_F(SegmentCacheHardeningTest, IndexThatIsAFifoIsSetAsideWithoutWaiting) {
  fs::create_directories(dir());
  ASSERT_EQ(::mkfifo((dir() / "index").c_str(), 0600), 0);
  tolvek_core::Result<std::unique_ptr<SegmentCache>, IoError> opened =
      tolvek_core::Err{IoError::other("unset")};
  ASSERT_TRUE(finishes_without_blocking([&] { opened = try_open(1 << 20, 0); }, dir() / "index"));
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir() / "index.corrupt-1234")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir() / "index")));
  EXPECT_EQ(read("index"), "");
}

TEST_F(SegmentCacheHardeningTest, IndexThatIsALinkIsSetAsideNotFollowed) {
  // The link's target is a valid index naming an object that exists, so a
  // cache that followed it would keep the entry.
  ScratchDir elsewhere;
  const std::string blob = testing::blob_text(100, 1);
  write(object(id_of(blob)), blob);
  const std::string target_text = id_of(blob).hex() + " 100 7\n";
  const fs::path target = elsewhere.path() / "index";
  testing::write_file(target, target_text);
  fs::create_symlink(target, dir() / "index");

  auto cache = open(1 << 20, 0);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir() / "index.corrupt-1234")));
  EXPECT_EQ(testing::steps(cache).disk_index().at(id_of(blob)).generation, 1u);  // not the 7 the target says
  cache.reset();
  std::string unchanged;
  {
    std::ifstream in(target);
    std::getline(in, unchanged, '\0');
  }
  EXPECT_EQ(unchanged, target_text);
}

TEST_F(SegmentCacheHardeningTest, IndexLargerThanTheCapacityCanNeedIsSetAside) {
  // A well-formed index whose size no index of this capacity reaches: the
  // same line repeated. Read whole, it would be accepted.
  const std::string blob = testing::blob_text(100, 2);
  write(object(id_of(blob)), blob);
  const std::string line = id_of(blob).hex() + " 100 7\n";
  std::string text;
  while (text.size() <= (1u << 20)) text += line;
  write("index", text);

  auto cache = open(64 << 10, 0);
  EXPECT_EQ(read("index.corrupt-1234").size(), text.size());
  EXPECT_EQ(testing::steps(cache).disk_index().at(id_of(blob)).generation, 1u);
}

TEST_F(SegmentCacheHardeningTest, ObjectReplacedByAFifoIsDiscardedWithoutWaiting) {
  const std::string blob = testing::blob_text(3000, 3);
  reader_.put(blob);
  opened_ = open(1 << 20, 0);  // no memory tier: every request reads the disk
  ASSERT_TRUE(testing::get_or_load(*opened_, id_of(blob), reader_).ok());
  const fs::path path = dir() / object(id_of(blob));
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

  tolvek_core::Result<std::optional<tolvek_core::SharedBytes>, StoreError> got =
      std::optional<tolvek_core::SharedBytes>();
  ASSERT_TRUE(
      finishes_without_blocking([&] { got = testing::get_or_load(*opened_, id_of(blob), reader_); }, path));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(text_of(**got), blob);
  EXPECT_EQ(opened_->metrics()->disk_corrupt_discarded, 1u);
  EXPECT_EQ(reader_.calls(), 2);  // reloaded, and admitted again as a regular file
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
}

TEST_F(SegmentCacheHardeningTest, DanglingLockLinkCreatesNothingOutsideTheDirectory) {
  ScratchDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  fs::create_directories(dir());
  fs::create_symlink(victim, dir() / "LOCK");

  auto opened = try_open(1 << 20, 0);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(opened.error().message(), "segment cache LOCK is not a regular file");
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
}

TEST_F(SegmentCacheHardeningTest, LockThatIsAFifoIsRefusedWithoutWaiting) {
  fs::create_directories(dir());
  ASSERT_EQ(::mkfifo((dir() / "LOCK").c_str(), 0600), 0);
  tolvek_core::Result<std::unique_ptr<SegmentCache>, IoError> opened =
      tolvek_core::Err{IoError::other("unset")};
  ASSERT_TRUE(finishes_without_blocking([&] { opened = try_open(1 << 20, 0); }, dir() / "LOCK"));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "segment cache LOCK is not a regular file");
}

TEST_F(SegmentCacheHardeningTest, DeletingLockWhileHeldDoesNotFreeTheDirectory) {
  auto first = open(1 << 20, 0);
  fs::remove(dir() / "LOCK");
  expect_owned_until_released(first);
}

}  // namespace
}  // namespace tolvek_store
