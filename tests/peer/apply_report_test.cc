// Applying a transaction report in its two steps to a connection's state:
// readers go on copying the current value while the next one is decoded and
// built, and a writer that comes meanwhile waits for its turn.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <string>

#include "db/tx_instants.h"
#include "peer/channel.h"
#include "peer/connection_state.h"
#include "peer/subscription.h"
#include "protocol/codec.h"
#include "tests/peer/connection_fixture.h"

namespace tolvek_peer::testing {
namespace {

using namespace std::chrono_literals;

// Only a failure ever waits this long: a step that should not block did.
constexpr auto kStuck = 10s;

tolvek_protocol::pb::TxReport parsed_report(std::uint64_t t) {
  tolvek_protocol::pb::SubscribeItem item;
  EXPECT_TRUE(item.ParseFromString(report(t)));
  return std::move(*item.mutable_tx_report());
}

// A connection's shared state with the handshake and report 1 applied, as
// connect leaves it, but with no run loop: the test is its only writer.
class ApplyReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never called: no channel connects before a call.
    auto client = make_client(grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()), {});
    inner_ = std::make_unique<Inner>(config_for({"http://127.0.0.1:1"}), tolvek_runtime::Env(), std::nullopt,
                                     0, std::move(client), 0);
    tolvek_protocol::pb::SubscribeItem first;
    ASSERT_TRUE(first.ParseFromString(handshake(1)));
    auto schema = tolvek_protocol::decode_schema(tolvek_protocol::payload_bytes(first.handshake().schema()));
    ASSERT_TRUE(schema.ok());
    install_handshake(inner(), Handshake{first.handshake(), std::move(schema).value()});
    tolvek_protocol::pb::SubscribeItem item;
    *item.mutable_tx_report() = parsed_report(1);
    auto applied = apply_item(inner(), std::move(item));
    ASSERT_TRUE(applied.ok()) << applied.error();
  }

  Inner& inner() { return *inner_; }

  std::unique_ptr<Inner> inner_;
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
    EXPECT_EQ(inner().db().basis_t(), 1u);
    EXPECT_EQ(inner().basis.get(), 1u);
    publish.set_value(true);
    ASSERT_EQ(writer.wait_for(kStuck), std::future_status::ready);
    writer.get();
    if (!c.built) continue;
    EXPECT_EQ(seen.basis_t, c.t);
    EXPECT_EQ(inner().db().basis_t(), c.t);
    EXPECT_EQ(inner().basis.get(), c.t);
    EXPECT_EQ(inner().db().instants().basis_at(static_cast<std::int64_t>(1000 * c.t)), c.t);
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
  auto db = inner().db();
  EXPECT_EQ(db.basis_t(), 3u);
  // Neither report was lost: both transactions are in the value.
  EXPECT_EQ(db.instants().basis_at(2000), 2u);
  EXPECT_EQ(db.instants().basis_at(3000), 3u);
}

}  // namespace
}  // namespace tolvek_peer::testing
