// Applying a transaction report in its two steps on a live connection:
// readers go on copying the current value while the next one is decoded and
// built, and a writer that comes meanwhile waits for its turn.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <shared_mutex>
#include <sstream>
#include <string>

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

// What a writer thread built, as the test sees it before publication.
struct Built {
  std::string error;  // empty when the preparation succeeded
  bool has_value = false;
  std::uint64_t basis_t = 0;
};

TEST_F(ApplyReportTest, ReadersCopyTheCurrentValueWhileTheNextIsBuilt) {
  struct Case {
    std::uint64_t t;
    bool built;  // false: at or below the basis, ignored
  };
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.t);
    // A prepared report holds the writer's turn until it is published or
    // dropped, on the thread that prepared it: the writer says what it
    // built, then publishes when the test tells it to.
    std::promise<Built> built_promise;
    std::future<Built> built = built_promise.get_future();
    std::future<void> writer;
    // Declared after `writer`: should the test end early, the broken
    // promise lets the writer drop its report before `writer` is waited on.
    std::promise<bool> publish;
    {
      // A reader in the middle of its copy all along the preparation.
      std::shared_lock reading(inner().state_mu);
      writer = std::async(std::launch::async, [&inner = inner(), t = c.t, out = std::move(built_promise),
                                               go = publish.get_future()]() mutable {
        auto prepared = prepare_report(inner, parsed_report(t));
        Built seen;
        if (!prepared.ok()) {
          std::ostringstream error;
          error << prepared.error();
          seen.error = error.str();
        } else if (prepared->has_value()) {
          seen.has_value = true;
          seen.basis_t = (*prepared)->db.basis_t();
        }
        out.set_value(seen);
        if (go.get() && seen.has_value) publish_report(inner, std::move(**prepared));
      });
      const bool finished = built.wait_for(kStuck) == std::future_status::ready;
      reading.unlock();
      ASSERT_TRUE(finished) << "the report was prepared only once the reader let go";
    }
    const Built seen = built.get();
    ASSERT_EQ(seen.error, "");
    ASSERT_EQ(seen.has_value, c.built);
    // Nothing shows before publication.
    EXPECT_EQ(conn_->db().basis_t(), 1u);
    EXPECT_EQ(inner().basis.get(), 1u);
    publish.set_value(true);
    ASSERT_EQ(writer.wait_for(kStuck), std::future_status::ready);
    writer.get();
    if (!c.built) continue;
    EXPECT_EQ(seen.basis_t, c.t);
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
