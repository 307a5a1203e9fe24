// The local backend's awaitable reads on the global runtime: first reads of
// a fresh value, more of them than there are workers, build its indexes and
// statistics once, and wait for that build without holding a worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "client/local/local_backend.h"
#include "common/eventually.h"
#include "db/database.h"
#include "people_db.h"
#include "runtime/async_runtime.h"

namespace tolvek_client_test {
namespace {

using tolvek_client::ClientResult;
using tolvek_client::ClientView;
using tolvek_client::DbStats;
using tolvek_client::LocalDbBackend;
using tolvek_client::QueryResult;
using tolvek_edn::Edn;

constexpr uint64_t kCount = 200;  // :x/n, indexed
constexpr uint64_t kEntities = 200'000;

// A value whose indexes and statistics take a good while to build (some
// hundreds of milliseconds in a release build): one :x/n per entity.
tolvek_db::Db large_db() {
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
  tolvek_core::Attribute a;
  a.id = EntityId(kCount);
  a.value_type = ValueType::Long;
  a.indexed = true;
  schema.insert(a);
  idents.insert(tolvek_core::Keyword::parse("x/n"), EntityId(kCount));
  const EntityId tx = EntityId::tx_entity(1);
  std::vector<tolvek_core::Datom> datoms;
  datoms.reserve(kEntities);
  for (uint64_t e = 0; e < kEntities; ++e)
    datoms.push_back(
        {EntityId(1000 + e), EntityId(kCount), Value::Long(static_cast<int64_t>(e % 97)), tx, true});
  return tolvek_db::Db::from_current_snapshot(1, std::move(schema), std::move(idents), {}, std::move(datoms));
}

// Whether the value's statistics were there when this ran.
asio::awaitable<bool> stats_built(tolvek_db::Db db) { co_return db.stats_built(); }

TEST(LocalBackendAsyncTest, FirstReadersOfAFreshValueLeaveTheOtherWorkersFree) {
  tolvek_runtime::AsyncRuntime& runtime = tolvek_runtime::AsyncRuntime::global();
  auto backend =
      std::make_shared<const LocalDbBackend>(large_db(), "large", std::make_shared<CountingHydrators>());
  const tolvek_db::Db snapshot = backend->snapshot();
  ASSERT_FALSE(snapshot.indexes_built());

  // Twice as many readers as workers, stats and queries in turn: on a
  // blocking cell every worker would be held until the builds end.
  const size_t readers = 2 * runtime.worker_threads();
  const Edn query = Edn::Vector({Edn::keyword("find"), Edn::Symbol("?e"), Edn::keyword("where"),
                                 Edn::Vector({Edn::Symbol("?e"), Edn::keyword("x/n"), Edn::Long(5)})});
  const auto start = std::chrono::steady_clock::now();
  std::vector<tolvek_runtime::TaskHandle<ClientResult<DbStats>>> stats;
  std::vector<tolvek_runtime::TaskHandle<ClientResult<QueryResult>>> queries;
  for (size_t i = 0; i < readers; ++i) {
    if (i % 2 == 0) {
      stats.push_back(runtime.spawn(backend->async_stats(ClientView::current())));
    } else {
      queries.push_back(
          runtime.spawn(backend->async_query(ClientView::current(), query, {}, std::nullopt, nullptr)));
    }
  }
  // An unrelated operation started behind them runs while the build does.
  auto unrelated = runtime.spawn(stats_built(snapshot));
  ASSERT_TRUE(unrelated.wait_for(std::chrono::seconds(30)));
  const auto answered = std::chrono::steady_clock::now();
  auto was_built = unrelated.join();
  ASSERT_TRUE(was_built.ok());
  EXPECT_FALSE(*was_built) << "the unrelated operation waited for the build";

  std::optional<DbStats> first_stats;
  for (auto& t : stats) {
    auto got = t.join();
    ASSERT_TRUE(got.ok() && got->ok());
    if (!first_stats) first_stats = **got;
    EXPECT_EQ((*got)->datom_count, first_stats->datom_count);
  }
  const auto built = std::chrono::steady_clock::now();
  EXPECT_EQ(first_stats->entity_count, kEntities);
  std::optional<Edn> first_rows;
  for (auto& t : queries) {
    auto got = t.join();
    ASSERT_TRUE(got.ok() && got->ok());
    if (!first_rows) first_rows = (*got)->edn;
    EXPECT_EQ((*got)->edn, *first_rows);
  }
  EXPECT_EQ(first_rows->items().size(), kEntities / 97 + 1);
  std::printf(
      "unrelated operation answered after %lld ms, the builds took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(answered - start).count()),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(built - start).count()));
}

}  // namespace
}  // namespace tolvek_client_test
