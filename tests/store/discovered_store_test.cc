/*
 * Checks that opening a store at a discovered location takes the location as it stands: a
 * directory must already hold `blobs` and `roots` directories, or opening gives an error that
 * names the path and leaves the disk as it was. The tests build a layout in a temporary directory,
 * run the open to its end and then read through the store it returns. A PostgreSQL location is
 * tried only with a malformed connection string.
 */
#include "store/discovered_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "common/run_to_end.h"
#include "fixture_store.h"

namespace tolvek_store::discovery {
namespace {

namespace fs = std::filesystem;

// Every path under `root`, to show that opening created nothing.
std::set<fs::path> tree(const fs::path& root) {
  // The iterator lists a symbolic link but does not descend into it, so a link to a directory, or
  // to nothing, counts as one path. Names are compared, not file contents.
  std::set<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.insert(entry.path());
  return out;
}

std::string unreachable(const fs::path& root) {
  return "the transactor's local storage at " + root.string() + " is not reachable from this process";
}

TEST(DiscoveredFilesystemTest, RefusesRootsThatAreNotAStoreAndCreatesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // The first three rows lack a name. The last two have both names present with one of the wrong
  // kind, so checking that the names exist would not be enough.
  const Case cases[] = {
      {"empty directory", [](const fs::path&) {}},
      {"only blobs", [](const fs::path& r) { fs::create_directory(r / "blobs"); }},
      {"only roots", [](const fs::path& r) { fs::create_directory(r / "roots"); }},
      {"blobs is a file",
       [](const fs::path& r) {
         testing::write_file(r / "blobs", "x");
         fs::create_directory(r / "roots");
       }},
      {"roots is a dangling link",
       [](const fs::path& r) {
         fs::create_directory(r / "blobs");
         fs::create_directory_symlink(r / "gone", r / "roots");
       }},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    c.make(dir.path());
    // Taken after the layout is built and before the open, so a difference found later comes from
    // opening.
    const auto before = tree(dir.path());
    auto store = tolvek_test::run_to_end(
        DiscoveredStoreSpec(DiscoveredStoreSpec::Filesystem{dir.path()}).async_open_existing());
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_EQ(store.error(), StoreError(StoreError::LocalStorageUnreachable{dir.path()})) << c.name;
    EXPECT_EQ(store.error().display(), unreachable(dir.path())) << c.name;
    EXPECT_EQ(tree(dir.path()), before) << c.name;
  }
}

TEST(DiscoveredFilesystemTest, RefusesAMissingRootWithoutCreatingIt) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "data" / "store";
  auto store = tolvek_test::run_to_end(
      DiscoveredStoreSpec(DiscoveredStoreSpec::Filesystem{root}).async_open_existing());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().display(), unreachable(root));
  // Looks at the parent, which was missing too, so this also catches an open that created only the
  // upper level.
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

TEST(DiscoveredFilesystemTest, OpensAStoreAndReadsThroughIt) {
  testing::TempDir dir, elsewhere;
  // blobs reached through a symbolic link counts as a directory.
  fs::create_directory(elsewhere.path() / "blobs");
  // put_blob below writes through this link, so the blob lands under `elsewhere` and the read has
  // to follow the link as well.
  fs::create_directory_symlink(elsewhere.path() / "blobs", dir.path() / "blobs");
  fs::create_directory(dir.path() / "roots");
  const BlobId id = testing::put_blob(dir.path(), "a blob");
  testing::put_root(dir.path(), "db:x", "a root");

  auto store = tolvek_test::run_to_end(
      DiscoveredStoreSpec(DiscoveredStoreSpec::Filesystem{dir.path()}).async_open_existing());
  ASSERT_TRUE(store.ok()) << store.error();
  // The accessor of the kind that is held gives a pointer, and the other one gives null.
  ASSERT_NE(store->filesystem(), nullptr);
  EXPECT_EQ(store->postgres(), nullptr);

  auto blob = tolvek_test::run_to_end(store->async_get(id));
  ASSERT_TRUE(blob.ok()) << blob.error();
  EXPECT_EQ(std::string((*blob)->view()), "a blob");
  auto missing = tolvek_test::run_to_end(store->async_get(digest(as_bytes("absent"))));
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());
  auto root = tolvek_test::run_to_end(store->async_get_root("db:x"));
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_EQ(std::string((*root)->view()), "a root");
}

TEST(DiscoveredPostgresTest, BadConnectionStringFailsAtOpenWithoutEchoingIt) {
  // The last word has no "=", so this is not a valid list of keyword=value pairs. The message is
  // compared as a whole, which shows that no part of the string, the password included, gets into
  // it.
  auto store = tolvek_test::run_to_end(
      DiscoveredStoreSpec(DiscoveredStoreSpec::Postgres{"host=h password=hunter2 stray"})
          .async_open_existing());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().display(),
            "PostgreSQL connection pool configuration failed: invalid connection string");
}

}  // namespace
}  // namespace tolvek_store::discovery

namespace tolvek_store::discovery {
namespace {

TEST(DiscoveredFilesystemTest, AwaitableReadsForwardToTheHeldStore) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "blobs");
  fs::create_directory(dir.path() / "roots");
  const BlobId id = testing::put_blob(dir.path(), "a blob");
  testing::put_root(dir.path(), "db:x", "a root");
  auto store = tolvek_test::run_to_end(
      DiscoveredStoreSpec(DiscoveredStoreSpec::Filesystem{dir.path()}).async_open_existing());
  ASSERT_TRUE(store.ok()) << store.error();

  auto blob = tolvek_test::run_to_end(store->async_get(id));
  ASSERT_TRUE(blob.ok() && blob->has_value());
  EXPECT_EQ(std::string((*blob)->view()), "a blob");
  auto root = tolvek_test::run_to_end(store->async_get_root("db:x"));
  ASSERT_TRUE(root.ok() && root->has_value());
  EXPECT_EQ(std::string((*root)->view()), "a root");
  // A name refused by the store underneath must arrive with its own error kind, not as a general
  // I/O failure.
  auto bad = tolvek_test::run_to_end(store->async_get_root(".."));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<StoreError::InvalidRootName>());
}

}  // namespace
}  // namespace tolvek_store::discovery
