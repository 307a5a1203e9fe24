// Applying a transaction report in its two steps on a live connection:
// readers go on copying the current value while the next one is decoded and
// built, and a writer that comes meanwhile waits for its turn.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <shared_mutex>

#include "db/tx_instants.h"
#include "peer/connection.h"
#include "peer/subscription.h"
#include "tests/peer/connection_fixture.h"

namespace tolvek_peer::testing {
namespace {

using namespace std::chrono_literals;
using tolvek_runtime::CancelToken;

// Only a failure ever waits this long: a step that should not block did.
constexpr auto kStuck = 10s;

tolvek_protocol::pb::TxReport parsed_report(std::uint64_t t) {
  tolvek_protocol::pb::SubscribeItem item;
  EXPECT_TRUE(item.ParseFromString(report(t)));
  return std::move(*item.mutable_tx_report());
}

// A connection whose run loop applied report 1 and now waits on a silent
// stream, so the test is the only writer.
class ApplyReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_standing(paths::kSubscribe, Script().send(handshake(1)).send(report(1)).hang());
    auto conn = Connection::connect(config_for({http(server_)}), tolvek_runtime::Env(), CancelToken());
    ASSERT_TRUE(conn.ok()) << conn.error();
    conn_ = std::move(conn).value();
  }

  Inner& inner() { return *conn_->inner(); }

  ScriptedServer server_;
  Connection::Ptr conn_;
};

TEST_F(ApplyReportTest, ReadersCopyTheCurrentValueWhileTheNextIsBuilt) {
  struct Case {
    std::uint64_t t;
    bool built;  // false: at or below the basis, ignored
  };
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.t);
    std::future<tolvek_core::Result<std::optional<PreparedReport>, PeerError>> building;
    {
      // A reader in the middle of its copy all along the preparation.
      std::shared_lock reading(inner().state_mu);
      building = std::async(std::launch::async, [&] { return prepare_report(inner(), parsed_report(c.t)); });
      const bool finished = building.wait_for(kStuck) == std::future_status::ready;
      reading.unlock();
      ASSERT_TRUE(finished) << "the report was prepared only once the reader let go";
    }
    auto prepared = building.get();
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    ASSERT_EQ(prepared->has_value(), c.built);
    // Nothing shows before publication.
    EXPECT_EQ(conn_->db().basis_t(), 1u);
    EXPECT_EQ(inner().basis.get(), 1u);
    if (!c.built) continue;
    EXPECT_EQ((*prepared)->db.basis_t(), c.t);
    publish_report(inner(), std::move(**prepared));
    EXPECT_EQ(conn_->db().basis_t(), c.t);
    EXPECT_EQ(inner().basis.get(), c.t);
    EXPECT_EQ(conn_->db().instants().basis_at(static_cast<std::int64_t>(1000 * c.t)), c.t);
  }
}

TEST_F(ApplyReportTest, AWriterThatComesWhileAReportIsPreparedBuildsOnIt) {
  auto first = prepare_report(inner(), parsed_report(2));
  ASSERT_TRUE(first.ok() && first->has_value());
  auto second = std::async(std::launch::async, [&] {
    auto applied = apply_item(inner(), [] {
      tolvek_protocol::pb::SubscribeItem item;
      *item.mutable_tx_report() = parsed_report(3);
      return item;
    }());
    return applied.ok();
  });
  // It waits for the prepared report's turn; were it to go ahead, it would
  // build on the value before report 2, which publishing report 2 would then
  // replace.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  publish_report(inner(), std::move(**first));
  ASSERT_EQ(second.wait_for(kStuck), std::future_status::ready);
  EXPECT_TRUE(second.get());
  auto db = conn_->db();
  EXPECT_EQ(db.basis_t(), 3u);
  // Neither report was lost: both transactions are in the value.
  EXPECT_EQ(db.instants().basis_at(2000), 2u);
  EXPECT_EQ(db.instants().basis_at(3000), 3u);
}

}  // namespace
}  // namespace tolvek_peer::testing
