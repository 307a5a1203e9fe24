#include <gtest/gtest.h>

#include <string>

#include "common/run_to_end.h"
#include "fixture_store.h"
#include "store/discovered_store.h"
#include "test_server.h"

namespace tolvek_store::discovery {
namespace {

class DiscoveredPostgresTest : public testing::PostgresTest {};

TEST_F(DiscoveredPostgresTest, BothKindsServeTheSameBytes) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "blobs");
  std::filesystem::create_directory(dir.path() / "roots");
  const std::string bytes = "the same blob in both stores";
  const BlobId id = testing::put_blob(dir.path(), bytes);
  ASSERT_EQ(server().put_blob(bytes), id);

  auto on_disk = tolvek_test::run_to_end(
      DiscoveredStoreSpec(DiscoveredStoreSpec::Filesystem{dir.path()}).async_open_existing());
  auto in_pg = tolvek_test::run_to_end(
      DiscoveredStoreSpec(DiscoveredStoreSpec::Postgres{server().conninfo()}).async_open_existing());
  ASSERT_TRUE(on_disk.ok()) << on_disk.error();
  ASSERT_TRUE(in_pg.ok()) << in_pg.error();
  ASSERT_NE(in_pg->postgres(), nullptr);

  auto a = tolvek_test::run_to_end(on_disk->async_get(id));
  auto b = tolvek_test::run_to_end(in_pg->async_get(id));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->has_value() && b->has_value());
  EXPECT_EQ((*a)->view(), (*b)->view());
  const BlobId absent = digest(as_bytes("in neither store"));
  EXPECT_FALSE(tolvek_test::run_to_end(on_disk->async_get(absent))->has_value());
  EXPECT_FALSE(tolvek_test::run_to_end(in_pg->async_get(absent))->has_value());
}

TEST_F(DiscoveredPostgresTest, UnreachableServerFailsAtOpen) {
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(testing::refused_port()) +
                               " user=tolvek password=" + server().password();
  auto store = tolvek_test::run_to_end(
      DiscoveredStoreSpec(DiscoveredStoreSpec::Postgres{conninfo}).async_open_existing());
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE(store.error().is<StoreError::Pool>()) << store.error();
  EXPECT_EQ(store.error().display().find(server().password()), std::string::npos);
}

}  // namespace
}  // namespace tolvek_store::discovery
