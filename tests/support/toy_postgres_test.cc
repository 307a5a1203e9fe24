// The toy transactor publishing to PostgreSQL, read back through the
// store's own PostgreSQL discovery. Runs against the throwaway server that
// the ctest fixture starts (TOLVEK_TEST_PG_ENV names its env file) or the
// one TOLVEK_TEST_PG names; skips without one, except in CI.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "db/indexes.h"
#include "protocol/codec.h"
#include "protocol/tolvek.grpc.pb.h"
#include "runtime/async_runtime.h"
#include "store/db_root.h"
#include "store/discovered_store.h"
#include "store/snapshot.h"
#include "tests/support/scripted_server.h"
#include "tests/support/toy_transactor.h"

namespace tolvek_test {
namespace {

using tolvek_edn::Edn;

// An awaitable store operation run to its end from the test's thread.
template <class T>
T run_awaited(asio::awaitable<T> op) {
  // value() unwraps the outcome of the join. The store's own error stays inside T, so callers
  // still have to check ok() on what they get.
  return tolvek_runtime::AsyncRuntime::global().spawn(std::move(op)).join().value();
}

// A connection string given directly wins over the env file. In the file, the first line of the
// form export TOLVEK_TEST_PG='host=x' yields host=x, without the quotes; other lines are passed
// over. An unreadable file gives no lines and so no server.
std::optional<std::string> test_pg() {
  if (const char* direct = std::getenv("TOLVEK_TEST_PG")) return std::string(direct);
  const char* env = std::getenv("TOLVEK_TEST_PG_ENV");
  if (!env) return std::nullopt;
  std::ifstream in(env);
  std::string line;
  const std::string prefix = "export TOLVEK_TEST_PG='";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0 && line.back() == '\'')
      return line.substr(prefix.size(), line.size() - prefix.size() - 1);
  return std::nullopt;
}

TEST(ToyPostgresTest, PublishesWhereTheCatalogSaysAndLoads) {
  const auto conninfo = test_pg();
  if (!conninfo) {
    // Only the exact value "true" counts as CI. There a missing server fails the test, so a broken
    // fixture cannot pass unnoticed as a skip.
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "no PostgreSQL server";
    GTEST_SKIP() << "no PostgreSQL server (TOLVEK_TEST_PG or TOLVEK_TEST_PG_ENV)";
  }
  ToyConfig config;
  config.database = "toy-pg";
  config.postgres = *conninfo;
  ToyTransactor toy(config);
  {
    // The server lives in this inner scope, so it is destroyed before the toy whose handlers it
    // calls. What follows reads from PostgreSQL alone, with no server running.
    ScriptedServer server({}, toy.handlers());
    ASSERT_TRUE(toy.transact(Edn::Vector({Edn::Map(
                                 {{Edn::keyword("db/ident"), Edn::keyword("tag/name")},
                                  {Edn::keyword("db/valueType"), Edn::keyword("db.type/string")},
                                  {Edn::keyword("db/cardinality"), Edn::keyword("db.cardinality/many")}})}))
                    .ok());
    // The attribute has to come from an earlier transaction, because forms resolve attributes
    // against the database as it was before them.
    ASSERT_TRUE(toy.transact(Edn::Vector({Edn::Map(
                                 {{Edn::keyword("tag/name"), Edn::Vector({Edn::Str("a"), Edn::Str("b")})}})}))
                    .ok());

    auto channel = grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials());
    auto catalog = tolvek::v1::Catalog::NewStub(channel);
    grpc::ClientContext ctx;
    tolvek::v1::GetStorageInfoResponse info;
    ASSERT_TRUE(catalog->GetStorageInfo(&ctx, {}, &info).ok());
    ASSERT_EQ(info.storage().postgres().connection_string(), *conninfo);
  }

  auto opening = tolvek_store::discovery::DiscoveredStoreSpec(
                     tolvek_store::discovery::DiscoveredStoreSpec::Postgres{*conninfo})
                     .async_open_existing();
  auto store = run_awaited(std::move(opening));
  ASSERT_TRUE(store.ok()) << store.error().display();
  // Root names are a prefix followed by the configured database name, here toy-pg, and the
  // metadata root below follows the same pattern.
  auto root_bytes = run_awaited(store->async_get_root("db:toy-pg"));
  ASSERT_TRUE(root_bytes.ok() && root_bytes->has_value());
  auto root = tolvek_store::DbRoot::decode((*root_bytes)->span());
  ASSERT_TRUE(root && root->index_roots);
  // Each of the two transactions published before it returned, so the stored root is already at
  // basis 2 without a call to publish().
  EXPECT_EQ(root->basis_t, 2u);
  auto meta = run_awaited(store->async_get_root("meta:toy-pg"));
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_TRUE(tolvek_protocol::decode_metadata((*meta)->span()).ok());

  // The first index root is the EAVT one, which is why its keys are compared with the EAVT datoms
  // of the toy at the end.
  auto eavt = run_awaited(store->async_get((*root->index_roots)[0]));
  ASSERT_TRUE(eavt.ok() && eavt->has_value());
  // The layout is left at its default, for which the root object is expected to be a manifest of
  // segments rather than a lone segment.
  auto children = tolvek_store::snapshot::decode_index_manifest((*eavt)->span());
  ASSERT_TRUE(children.ok());
  // Keys are summed over all the segments, so a segment missing from the manifest, or a datom
  // written twice, shows up as a different count. The contents of the datoms are not compared
  // here.
  size_t keys = 0;
  for (const auto& id : *children) {
    auto child = run_awaited(store->async_get(id));
    ASSERT_TRUE(child.ok() && child->has_value());
    auto decoded = tolvek_store::snapshot::decode_segment_keys((*child)->span());
    ASSERT_TRUE(decoded.ok());
    keys += decoded->size();
  }
  size_t expected = 0;
  for ([[maybe_unused]] const auto& e : toy.db().datoms_prefix(tolvek_core::Index::Eavt, "")) ++expected;
  EXPECT_EQ(keys, expected);
}

}  // namespace
}  // namespace tolvek_test
