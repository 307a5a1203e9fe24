/*
 * Pins down the plain value types a peer connects with: what a fresh ConnectConfig holds, how
 * attaching storage changes it, how heartbeat_deadline combines the config with an interval, and
 * what PeerError prints and carries. Each test builds its values in memory and compares them, so
 * no connection is opened and the endpoint strings need not be reachable.
 */
#include "peer/connect_config.h"

#include <gtest/gtest.h>

#include <limits>

#include "peer/peer_error.h"
#include "protocol/codec_error.h"

namespace tolvek_peer {
namespace {

using namespace std::chrono_literals;

TEST(ConnectConfig, MakeTakesTheDefaults) {
  ConnectConfig config = ConnectConfig::make("http://127.0.0.1:1", "main");
  EXPECT_EQ(config.endpoints, std::vector<std::string>{"http://127.0.0.1:1"});
  EXPECT_EQ(config.database, "main");
  EXPECT_FALSE(config.token);
  EXPECT_FALSE(config.tls);
  EXPECT_EQ(config.initial_backoff, 100ms);
  EXPECT_EQ(config.max_backoff, 5s);
  EXPECT_EQ(config.transact_timeout, 30s);
  EXPECT_FALSE(config.heartbeat_timeout);
  EXPECT_EQ(config.storage, nullptr);
  EXPECT_EQ(config.keyring, nullptr);
  EXPECT_FALSE(config.segment_cache);
}

// An empty string is kept as an endpoint, which differs from an empty list: the list still has one
// entry.
TEST(ConnectConfig, EmptyEndpointStillMakesOneElement) {
  EXPECT_EQ(ConnectConfig::make("", "db").endpoints, std::vector<std::string>{""});
}

TEST(ConnectConfig, WithStorageReplacesStorageAndDropsTheCacheRecord) {
  ConnectConfig config = ConnectConfig::make("e", "db");
  // This local reference lets the use count reveal whether the config still holds the metrics.
  auto metrics = std::make_shared<tolvek_store::SegmentCacheMetrics>();
  config.segment_cache = SegmentCacheAttachment{metrics, 100, 10};
  // Any shared object stands in for a storage adapter here: the record only
  // holds the handle.
  auto first = std::shared_ptr<PeerStorage>(std::make_shared<int>(1), reinterpret_cast<PeerStorage*>(0x1));
  // The handle owns an int but points at address 1, so it may be copied and compared, never
  // dereferenced. Moving config in matters for the count below: a copy left behind in config would
  // keep a second reference to metrics.
  ConnectConfig attached = std::move(config).with_storage(first);
  EXPECT_EQ(attached.storage, first);
  EXPECT_FALSE(attached.segment_cache);
  EXPECT_EQ(metrics.use_count(), 1);  // the cache record was released
  ConnectConfig copy = attached;
  EXPECT_EQ(copy.storage, first);  // copies share the handle
}

TEST(HeartbeatDeadline, Rule) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> override_timeout;
    std::uint64_t interval_ms;
    std::optional<std::uint64_t> expected_ms;
  };
  // An override is used as it stands, whatever the interval. Without one the deadline is three
  // intervals, 3 * 1500 = 4500, and interval 0 gives no deadline. 3 * 2^63 overflows 64 bits, so
  // it clamps to the maximum. That maximum divides by 3 exactly, so the last row reaches the same
  // number without clamping.
  const Case cases[] = {
      {"override wins over interval 0", 2s, 0, 2000},
      {"override wins over any interval", 2s, 1500, 2000},
      {"no override, no interval", std::nullopt, 0, std::nullopt},
      {"three intervals", std::nullopt, 1500, 4500},
      {"saturates", std::nullopt, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()},
      {"largest that fits", std::nullopt, std::numeric_limits<std::uint64_t>::max() / 3,
       std::numeric_limits<std::uint64_t>::max() / 3 * 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectConfig config = ConnectConfig::make("e", "db");
    config.heartbeat_timeout = c.override_timeout;
    auto deadline = heartbeat_deadline(config, c.interval_ms);
    // Must stop the case on a mismatch, since the comparison below dereferences expected_ms.
    ASSERT_EQ(deadline.has_value(), c.expected_ms.has_value());
    if (deadline) {
      EXPECT_EQ(deadline->count(), *c.expected_ms);
    }
  }
}

TEST(PeerError, DisplayTexts) {
  EXPECT_EQ(PeerError::no_key(tolvek_core::EntityId(72)).display(),
            "cannot seal for protection class 72: this peer holds no key for it");
  EXPECT_EQ(PeerError::closed().display(), "connection closed");
  EXPECT_EQ(PeerError::protocol("no endpoints configured").display(),
            "protocol error: no endpoints configured");
  EXPECT_EQ(PeerError::protocol("bad endpoint: invalid URI").display(),
            "protocol error: bad endpoint: invalid URI");
  // The display text leaves the cause out; callers reach it through transport_error().
  EXPECT_EQ(PeerError::transport(TransportError("refused")).display(), "transport error");
  EXPECT_EQ(PeerError::transport(TransportError("refused")).transport_error().cause(), "refused");
  EXPECT_EQ(PeerError::status(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")).display(),
            "code: 'The service is currently unavailable', message: \"connection refused\"");
  EXPECT_EQ(PeerError::codec(tolvek_protocol::CodecError::truncated()).display(), "truncated wire payload");
  EXPECT_EQ(PeerError::closed().kind(), PeerError::Kind::Closed);
}

}  // namespace
}  // namespace tolvek_peer
