// The real file system's writes: exclusive creation with and without a
// flush of its own, and one flush of the whole file system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/file_system.h"

namespace tolvek_runtime {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory, removed again afterwards, and the real file system to write
// through.
class FileSystemWriteTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time apart. Removing first clears what
  // an earlier run with the same id may have left, which would make exclusive creation fail.
  FileSystemWriteTest()
      : dir_(fs::temp_directory_path() / ("tolvek-fs-write-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~FileSystemWriteTest() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string, so compare with non-empty text to prove
  // that it exists.
  static std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Only a view: `text` must outlive it. A string made from a literal in the call lives until the
  // full expression ends, which covers the write.
  static std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  const std::shared_ptr<const FileSystem> files = FileSystem::real();
  fs::path dir_;
};

TEST_F(FileSystemWriteTest, ExclusiveCreationWithOrWithoutItsOwnFlush) {
  for (WriteMode how : {WriteMode::CreateNew, WriteMode::CreateNewUnsynced}) {
    SCOPED_TRACE(static_cast<int>(how));
    // One name per mode, or the second mode would find the first one's file.
    const fs::path path = dir_ / ("object-" + std::to_string(static_cast<int>(how)));
    ASSERT_TRUE(files->write_file(path, bytes("segment bytes"), how, 0600).ok());
    EXPECT_EQ(content(path), "segment bytes");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. 0600 grants nothing to group or others, so a usual umask
    // does not change it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // An existing file is never replaced.
    auto again = files->write_file(path, bytes("other"), how, 0600);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), IoErrorKind::AlreadyExists);
    EXPECT_EQ(content(path), "segment bytes");
  }
}

TEST_F(FileSystemWriteTest, FlushOfTheWholeFileSystem) {
  ASSERT_TRUE(files->write_file(dir_ / "a", bytes("a"), WriteMode::CreateNewUnsynced, std::nullopt).ok());
  EXPECT_TRUE(files->sync_file_system(dir_).ok());
  auto missing = files->sync_file_system(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  // An existing path that is a regular file must fail too; the kind of error is left open.
  auto not_a_directory = files->sync_file_system(dir_ / "a");
  EXPECT_FALSE(not_a_directory.ok());
}

}  // namespace
}  // namespace tolvek_runtime
