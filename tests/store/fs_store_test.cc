/*
 * Exercises the file-system store on real temporary directories: tests plant files under `blobs`
 * and `roots`, then read them through the store's awaitable methods. Those directories must exist
 * before files go in, so the read tests open the store first. Where a test needs a chosen failure,
 * a delay or a count of calls, it passes a scripted file system in through the environment. Three
 * outcomes are kept apart throughout: bytes, absence (an ok result that holds no value) and an
 * error.
 */
#include "store/fs_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cancelled_first.h"
#include "common/run_to_end.h"
#include "fixture_store.h"
#include "runtime/async_runtime.h"
#include "store/root_names.h"

namespace tolvek_store {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedFileSystem;
using testing::TempDir;
using tolvek_runtime::FileSystem;

std::string text(const SharedBytes& b) { return std::string(b.view()); }

class FsStoreTest : public ::testing::Test {
 protected:
  // Throws instead of asserting because gtest's ASSERT macros work only in functions that return
  // void. The directory belongs to the fixture, so it outlives the store handed to the test body.
  FsStore open_store() {
    auto store = FsStore::open(dir_.path());
    if (!store.ok()) throw std::runtime_error(store.error().display());
    return std::move(store).value();
  }

  TempDir dir_;
};

TEST_F(FsStoreTest, OpenCreatesTheLayout) {
  // None of these three levels exists yet, so open has to create the parents as well as its own
  // two directories.
  const fs::path root = dir_.path() / "a" / "b" / "store";
  auto store = FsStore::open(root);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(store->root(), root);
  EXPECT_TRUE(fs::is_directory(root / "blobs"));
  EXPECT_TRUE(fs::is_directory(root / "roots"));
  // Opening again leaves existing directories and their files alone.
  testing::write_file(root / "blobs" / "keep", "x");
  ASSERT_TRUE(FsStore::open(root).ok());
  EXPECT_TRUE(fs::exists(root / "blobs" / "keep"));
}

TEST_F(FsStoreTest, OpenFailsWhereADirectoryIsAFile) {
  // In the second pass `blobs` is free, so the failure has to come from creating `roots`.
  for (const char* taken : {"blobs", "roots"}) {
    TempDir dir;
    testing::write_file(dir.path() / taken, "not a directory");
    auto store = FsStore::open(dir.path());
    ASSERT_FALSE(store.ok()) << taken;
    ASSERT_TRUE(store.error().is<StoreError::Io>());
    EXPECT_EQ(store.error().display(), "store I/O failed: File exists (os error 17)");
  }
}

TEST_F(FsStoreTest, OpenStopsAtTheFirstFailure) {
  auto scripted = std::make_shared<ScriptedFileSystem>();
  // The hook refuses whichever directory it is asked for, so the error alone would not tell
  // whether one or both were tried; the call count below does.
  scripted->on_create = [](const fs::path&) -> tolvek_core::Result<void, IoError> {
    return tolvek_core::Err{IoError::from_errno(EACCES)};
  };
  auto store = FsStore::open(dir_.path(), testing::env_with(scripted));
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().display(), "store I/O failed: Permission denied (os error 13)");
  EXPECT_EQ(scripted->calls(), 1);  // roots was not attempted after blobs failed
}

TEST_F(FsStoreTest, OpenRefusesANulInThePath) {
  auto scripted = std::make_shared<ScriptedFileSystem>();
  // The explicit length keeps the "y" behind the NUL; without it the literal would end at "/x".
  // The later check for "x" shows that the path was not cut at the NUL and created under the
  // shorter name.
  const fs::path root = dir_.path().native() + std::string("/x\0y", 4);
  auto store = FsStore::open(root, testing::env_with(scripted));
  ASSERT_FALSE(store.ok());
  ASSERT_TRUE(store.error().is<StoreError::Io>());
  EXPECT_EQ(store.error().get_if<StoreError::Io>()->error.kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(store.error().display(), "store I/O failed: file name contained an unexpected NUL byte");
  EXPECT_EQ(scripted->calls(), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  // The real file system refuses such paths on its own as well.
  EXPECT_FALSE(FileSystem::real()->create_dir_all(root).ok());
  EXPECT_FALSE(FileSystem::real()->read_file(root).ok());
  EXPECT_FALSE(FileSystem::real()->has_metadata(root));
}

TEST_F(FsStoreTest, GetReturnsVerifiedBytes) {
  FsStore store = open_store();
  // The empty string matters here: a stored blob of zero bytes must come back as a value, not as
  // absence.
  for (std::string content : {std::string(), std::string("segment"), std::string(200000, '\x07')}) {
    const BlobId id = testing::put_blob(dir_.path(), content);
    auto got = tolvek_test::run_to_end(store.async_get(id));
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(text(**got), content);
  }
}

TEST_F(FsStoreTest, GetOutcomes) {
  FsStore store = open_store();
  const BlobId absent = digest(as_bytes("never stored"));
  const BlobId altered = testing::put_blob(dir_.path(), "original bytes");
  // Only the case of the last letter changes and the length stays the same, so it takes the digest
  // to notice the difference. The file keeps the name derived from the first text.
  testing::write_file(dir_.path() / "blobs" / altered.hex(), "original byteS");
  const BlobId directory = digest(as_bytes("a directory"));
  // The name exists but cannot be read as a file, which must surface as an error and not as
  // absence.
  fs::create_directory(dir_.path() / "blobs" / directory.hex());

  auto none = tolvek_test::run_to_end(store.async_get(absent));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto mismatch = tolvek_test::run_to_end(store.async_get(altered));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), StoreError(StoreError::DigestMismatch{altered}));
  EXPECT_EQ(mismatch.error().display(), "blob content did not match digest " + altered.hex());

  auto io = tolvek_test::run_to_end(store.async_get(directory));
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().display(), "store I/O failed: Is a directory (os error 21)");
}

TEST_F(FsStoreTest, GetOfAMissingBlobsDirectoryIsAbsence) {
  FsStore store = open_store();
  // This call removes a directory only if it is empty, which holds because no blob has been
  // planted.
  fs::remove(dir_.path() / "blobs");
  auto got = tolvek_test::run_to_end(store.async_get(digest(as_bytes("x"))));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
}

TEST_F(FsStoreTest, UpperCaseIdsNeverVerify) {
  FsStore store = open_store();
  const std::string content = "blob under an upper-case name";
  const BlobId lower = digest(as_bytes(content));
  std::string upper_hex = lower.hex();
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // digest writes lower-case hex and from_hex keeps the case it is given, so the two ids stand for
  // the same digest but differ as text.
  const BlobId upper = *BlobId::from_hex(upper_hex);

  // Stored under the lower-case name: a case-sensitive file system finds
  // nothing under the upper-case one.
  testing::put_blob(dir_.path(), content);
  auto absent = tolvek_test::run_to_end(store.async_get(upper));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  // Found under the upper-case name: the right bytes still do not verify.
  testing::write_file(dir_.path() / "blobs" / upper_hex, content);
  // This copy was planted with write_file because put_blob would have named it by the lower-case
  // digest.
  auto got = tolvek_test::run_to_end(store.async_get(upper));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), StoreError(StoreError::DigestMismatch{upper}));
}

TEST_F(FsStoreTest, ReadFailuresAfterTheMetadataAreIoErrors) {
  auto scripted = std::make_shared<ScriptedFileSystem>();
  // Only reads are scripted. Directory creation and metadata go to the real file system, so open
  // succeeds and the planted files are there to be found before the read is denied.
  scripted->on_read = [](const fs::path&) -> tolvek_core::Result<SharedBytes, IoError> {
    return tolvek_core::Err{IoError::from_errno(EACCES)};
  };
  auto store = FsStore::open(dir_.path(), testing::env_with(scripted));
  ASSERT_TRUE(store.ok());
  const BlobId id = testing::put_blob(dir_.path(), "unreadable");
  testing::put_root(dir_.path(), "db:x", "unreadable");

  auto blob = tolvek_test::run_to_end(store->async_get(id));
  ASSERT_FALSE(blob.ok());
  EXPECT_EQ(blob.error().display(), "store I/O failed: Permission denied (os error 13)");
  // For roots, only a missing file is absence.
  auto root = tolvek_test::run_to_end(store->async_get_root("db:x"));
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().display(), "store I/O failed: Permission denied (os error 13)");
}

TEST_F(FsStoreTest, RootPathChecksTheName) {
  FsStore store = open_store();
  auto good = store.root_path("db:inventory");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, dir_.path() / "roots" / "db:inventory");
  // Dots are refused only when "." or ".." is the whole name, so "..." and "a.b" pass. So do a
  // lone blank, a prefix with nothing after it, a second colon and UTF-8 beyond ASCII. No such
  // files are stored: the path is worked out from the name.
  for (std::string name : {"...", "a.b", " ", "db:", "keys:a:b", "\xC3\xA9t\xC3\xA9"}) {
    EXPECT_TRUE(store.root_path(name).ok()) << name;
  }
}

TEST_F(FsStoreTest, BadRootNamesAreRefusedBeforeTheFileSystem) {
  auto scripted = std::make_shared<ScriptedFileSystem>();
  auto store = FsStore::open(dir_.path(), testing::env_with(scripted));
  ASSERT_TRUE(store.ok());
  // Opening makes calls of its own, so the final count is compared with this one and not with
  // zero.
  const int after_open = scripted->calls();
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"", "invalid root name \"\""},
      {".", "invalid root name \".\""},
      {"..", "invalid root name \"..\""},
      {"db:a/b", "invalid root name \"db:a/b\""},
      {"/etc/passwd", "invalid root name \"/etc/passwd\""},
      {"../roots", "invalid root name \"../roots\""},
      {"db:a\\b", "invalid root name \"db:a\\\\b\""},
      {std::string("db:a\0/b", 7), "invalid root name \"db:a\\u{0}/b\""},
      {std::string("db:x\0", 5), "invalid root name \"db:x\\u{0}\""},
      {"db:\xff", "invalid root name \"db:\\u{fffd}\""},
  };
  for (const auto& c : cases) {
    auto path = store->root_path(c.name);
    ASSERT_FALSE(path.ok()) << c.name;
    EXPECT_EQ(path.error(), StoreError(StoreError::InvalidRootName{c.name}));
    auto got = tolvek_test::run_to_end(store->async_get_root(c.name));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().display(), c.message);
  }
  EXPECT_EQ(scripted->calls(), after_open);
}

TEST_F(FsStoreTest, GetRootOutcomes) {
  FsStore store = open_store();
  // The second byte is a NUL, so the length has to be given or the string would stop after one
  // byte. The 18 also takes in the literal's own terminator.
  const std::string arbitrary("\xff\x00\r\n not a record", 18);
  // Stored under the name that db_root_name builds and read back as "db:inventory", so the case
  // also ties the helper to that prefix.
  testing::put_root(dir_.path(), db_root_name("inventory"), "1\n2\n-\n-\n-\n-\n");
  testing::put_root(dir_.path(), "db:empty", "");
  testing::put_root(dir_.path(), "meta:raw", arbitrary);
  fs::create_directory(dir_.path() / "roots" / "db:dir");

  struct Case {
    std::string name;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"db:inventory", "1\n2\n-\n-\n-\n-\n"},
      {"db:empty", ""},         // empty bytes, not none
      {"meta:raw", arbitrary},  // unchecked
      {"db:absent", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = tolvek_test::run_to_end(store.async_get_root(c.name));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    ASSERT_EQ(got->has_value(), c.bytes.has_value()) << c.name;
    if (c.bytes) {
      EXPECT_EQ(text(**got), *c.bytes);
    }
  }
  auto dir = tolvek_test::run_to_end(store.async_get_root("db:dir"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().display(), "store I/O failed: Is a directory (os error 21)");
}

TEST_F(FsStoreTest, AJobThatThrowsIsABlockingTaskFailure) {
  auto scripted = std::make_shared<ScriptedFileSystem>();
  // No root "db:x" is stored, so the expected error also shows that a root read goes straight to
  // read_file: a check for existence first would have reported absence.
  scripted->on_read = [](const fs::path&) -> tolvek_core::Result<SharedBytes, IoError> {
    throw std::runtime_error("disk went away");
  };
  auto store = FsStore::open(dir_.path(), testing::env_with(scripted));
  ASSERT_TRUE(store.ok());
  auto got = tolvek_test::run_to_end(store->async_get_root("db:x"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), StoreError(StoreError::BlockingTask{"disk went away"}));
  EXPECT_EQ(got.error().display(), "store blocking task failed: disk went away");
}

TEST_F(FsStoreTest, AReadInATaskAlreadyCancelledEndsWithoutResult) {
  FsStore store = open_store();
  const BlobId id = testing::put_blob(dir_.path(), "x");
  auto reader = tolvek_runtime::spawn_async(tolvek_test::cancelled_first(store.async_get(id)));
  reader.cancel();
  // Cancellation shows up in the outcome of the join as a runtime error, not as a StoreError,
  // because the read leaves no result to look into.
  auto outcome = reader.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), tolvek_runtime::RuntimeError::kCancelled);
}

TEST_F(FsStoreTest, ConcurrentReads) {
  FsStore store = open_store();
  std::vector<BlobId> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(testing::put_blob(dir_.path(), "blob " + std::to_string(i)));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // The threads hold `store`, `ids` and `ok` by reference, and the joins below keep these alive
    // long enough. The ids are complete before the first thread starts and are only read
    // afterwards, so they need no lock. Good reads are counted across threads: 8 threads times 16
    // blobs gives 128 if none goes wrong.
    threads.emplace_back([&] {
      for (const auto& id : ids) {
        auto got = tolvek_test::run_to_end(store.async_get(id));
        if (got.ok() && got->has_value() && digest((*got)->span()) == id) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8 * 16);
}

}  // namespace
}  // namespace tolvek_store

namespace tolvek_store {
namespace {

using BytesResult = tolvek_core::Result<std::optional<SharedBytes>, StoreError>;

// Turns a read's result into one string so that a table can hold all three outcomes. The prefix
// keeps them apart: a blob whose content is "none" gives "bytes: none". The order of the checks
// matters, since a failed result has no optional to look into.
std::string shown(const BytesResult& r) {
  if (!r.ok()) return "error: " + r.error().display();
  if (!r->has_value()) return "none";
  return "bytes: " + std::string((*r)->view());
}

TEST_F(FsStoreTest, ReadOutcomesByKind) {
  FsStore store = open_store();
  const BlobId present = testing::put_blob(dir_.path(), "segment");
  const BlobId altered = testing::put_blob(dir_.path(), "original bytes");
  testing::write_file(dir_.path() / "blobs" / altered.hex(), "original byteS");
  const BlobId directory = digest(as_bytes("a directory"));
  fs::create_directory(dir_.path() / "blobs" / directory.hex());
  testing::put_root(dir_.path(), "db:x", "a root");

  const std::pair<BlobId, std::string> blobs[] = {
      {present, "bytes: segment"},
      {digest(as_bytes("never stored")), "none"},
      {altered, "error: blob content did not match digest " + altered.hex()},
      {directory, "error: store I/O failed: Is a directory (os error 21)"},
  };
  for (const auto& [id, want] : blobs) {
    EXPECT_EQ(shown(tolvek_test::run_to_end(store.async_get(id))), want) << id;
  }
  // The text expected for ".." is built from the same error type, so that row pins the error's
  // kind and name but not its wording.
  const std::pair<std::string, std::string> roots[] = {
      {"db:x", "bytes: a root"},
      {"db:absent", "none"},
      {"..", "error: " + StoreError(StoreError::InvalidRootName{".."}).display()},
  };
  for (const auto& [name, want] : roots) {
    EXPECT_EQ(shown(tolvek_test::run_to_end(store.async_get_root(name))), want) << name;
  }
}

// A read stuck in the file system ends at once when its task is cancelled,
// by unwinding; the job runs on to its end.
TEST_F(FsStoreTest, CancellingAnAwaitableReadEndsTheWaitNotTheJob) {
  std::mutex mu;
  std::condition_variable cv;
  // `entered` tells the test that the read has reached the hook, `release` lets the hook go on,
  // and `finished` tells the test that the file has been read. All three are guarded by `mu`.
  bool entered = false, release = false, finished = false;
  auto scripted = std::make_shared<ScriptedFileSystem>();
  scripted->on_read = [&](const fs::path& path) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, so the test can take it while the read is stuck. The predicate
    // also covers spurious wake-ups and a release that came before the wait began.
    cv.wait(lock, [&] { return release; });
    auto bytes = FileSystem::real()->read_file(path);
    finished = true;
    cv.notify_all();
    return bytes;
  };
  auto store = FsStore::open(dir_.path(), testing::env_with(scripted));
  ASSERT_TRUE(store.ok());
  testing::put_root(dir_.path(), "db:x", "root");

  auto reader = tolvek_runtime::spawn_async(store->async_get_root("db:x"));
  {
    // The test cancels only once the job is inside the hook. A cancel before that might keep the
    // job from starting, and the wait for `finished` at the end would then never return.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  reader.cancel();
  // `release` is still false here, so this join can return only if the task gives up its wait
  // without the job having ended.
  auto outcome = reader.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), tolvek_runtime::RuntimeError::kCancelled);
  std::unique_lock lock(mu);
  release = true;
  cv.notify_all();
  // The hook uses the mutex, the condition variable and the flags by reference from another
  // thread, so the test must not return, and destroy them, until the hook is done. The hook holds
  // the lock from setting `finished` until it returns, so this wait cannot end earlier.
  cv.wait(lock, [&] { return finished; });
}

TEST_F(FsStoreTest, AnAwaitableReadWhoseJobThrowsIsABlockingTaskFailure) {
  auto scripted = std::make_shared<ScriptedFileSystem>();
  scripted->on_read = [](const fs::path&) -> tolvek_core::Result<SharedBytes, IoError> {
    throw std::runtime_error("disk went away");
  };
  auto store = FsStore::open(dir_.path(), testing::env_with(scripted));
  ASSERT_TRUE(store.ok());
  // The exception thrown inside the job must come back as a returned error that carries its what()
  // text, and must not be rethrown to whoever awaits the read.
  auto got = tolvek_test::run_to_end(store->async_get_root("db:x"));
  EXPECT_EQ(shown(got), "error: store blocking task failed: disk went away");
}

}  // namespace
}  // namespace tolvek_store
