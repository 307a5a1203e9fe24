// The run loop on a manual clock: reconnect order and pauses, the heartbeat
// deadline, reports that fail to apply, and the naming of new keywords.
#include <gtest/gtest.h>

#include "common/run_to_end.h"
#include "core/keyword.h"
#include "peer/connection.h"
#include "tests/peer/connection_fixture.h"

namespace tolvek_peer::testing {
namespace {

using namespace std::chrono_literals;
using tolvek_runtime::CancelToken;
using tolvek_test::run_to_end;

// Advances `env`'s clock by `pause` in two steps, checking that the run loop
// is still asleep 1 ms before its end, then waits for the next sleep.
void pass_pause(ManualEnv& env, std::chrono::milliseconds pause) {
  env.clock->wait_for_timers(1);
  env.clock->advance(pause - 1ms);
  ASSERT_EQ(env.clock->pending_timers(), 1u) << "woke before " << pause.count() << " ms";
  env.clock->advance(1ms);
}

size_t total(const std::vector<ScriptedServer*>& servers) {
  size_t n = 0;
  for (auto* s : servers) n += s->calls(paths::kSubscribe).size();
  return n;
}

TEST(RunLoopTest, RefusingEndpointsAreTriedInTurnWithDoublingPauses) {
  ManualEnv env;
  ScriptedServer a, b, c;
  std::vector<ScriptedServer*> all{&a, &b, &c};
  for (auto* s : all)
    s->set_standing(paths::kSubscribe, Script().finish(grpc::StatusCode::UNAVAILABLE, "down"));
  // Items flow on A, then the stream ends.
  a.enqueue(paths::kSubscribe, Script().send(handshake(0)).send(report(1)));
  auto conn = run_to_end(Connection::async_connect(config_for({http(a), http(b), http(c)}), env.env));
  ASSERT_TRUE(conn.ok()) << conn.error();

  struct Step {
    std::chrono::milliseconds pause;
    ScriptedServer* endpoint;
  };
  const std::vector<Step> steps = {{100ms, &a},  {200ms, &b},  {400ms, &c},  {800ms, &a},  {1600ms, &b},
                                   {3200ms, &c}, {5000ms, &a}, {5000ms, &b}, {5000ms, &c}, {5000ms, &a}};
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    size_t before = steps[i].endpoint->calls(paths::kSubscribe).size();
    size_t all_before = total(all);
    pass_pause(env, steps[i].pause);
    env.clock->wait_for_timers(1);  // the attempt failed; the next pause began
    EXPECT_EQ(steps[i].endpoint->calls(paths::kSubscribe).size(), before + 1);
    EXPECT_EQ(total(all), all_before + 1);
  }
  // B answers and items flow; after its stream ends, the next attempt goes
  // to B again after the initial pause.
  b.enqueue(paths::kSubscribe, Script().send(handshake(1)).send(report(2)));
  pass_pause(env, 5000ms);
  ASSERT_TRUE(eventually([&] { return (*conn)->applied_basis() == 2; }));
  size_t b_before = b.calls(paths::kSubscribe).size();
  pass_pause(env, 100ms);
  env.clock->wait_for_timers(1);
  EXPECT_EQ(b.calls(paths::kSubscribe).size(), b_before + 1);
  auto requests = subscribes(b);
  EXPECT_EQ(requests.back().basis_t(), 2u);
  EXPECT_EQ((*conn)->endpoint_index(), 1u);
}

TEST(RunLoopTest, SilentServerPassesTheHeartbeatDeadlineAndIsResubscribedFromTheAppliedBasis) {
  ManualEnv env;
  ScriptedServer a;
  a.enqueue(paths::kSubscribe, Script().send(handshake(1, 100)).send(report(1)).hang());
  a.set_standing(paths::kSubscribe, Script().send(handshake(1, 100)).hang());
  auto conn = run_to_end(Connection::async_connect(config_for({http(a)}), env.env));
  ASSERT_TRUE(conn.ok()) << conn.error();

  env.clock->wait_for_timers(1);  // the first wait's time limit
  env.clock->advance(299ms);
  EXPECT_EQ(env.clock->pending_timers(), 1u);
  EXPECT_EQ(a.calls(paths::kSubscribe).size(), 1u);
  env.clock->advance(1ms);  // 300 ms of silence: the stream is dropped
  env.clock->wait_for_timers(1);
  env.clock->advance(99ms);  // the pause
  EXPECT_EQ(a.calls(paths::kSubscribe).size(), 1u);
  env.clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return a.calls(paths::kSubscribe).size() == 2; }));
  EXPECT_EQ(subscribes(a)[1].basis_t(), 1u);
}

TEST(RunLoopTest, HeartbeatIntervalZeroNeverTimesOut) {
  ManualEnv env;
  ScriptedServer a;
  a.set_standing(paths::kSubscribe, Script().send(handshake(0, 0)).hang());
  auto conn = run_to_end(Connection::async_connect(config_for({http(a)}), env.env));
  ASSERT_TRUE(conn.ok()) << conn.error();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(env.clock->pending_timers(), 0u);
  env.clock->advance(std::chrono::hours(24));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a.calls(paths::kSubscribe).size(), 1u);
}

TEST(RunLoopTest, ZeroHeartbeatTimeoutStillTakesItemsThatHaveArrived) {
  ManualEnv env;
  ScriptedServer a;
  // Every stream sends its reports in a burst right behind the handshake,
  // so some have arrived by the time the run loop asks for them.
  Script burst = Script().send(handshake(1));
  for (std::uint64_t t = 1; t <= 30; ++t) burst.send(report(t));
  a.set_standing(paths::kSubscribe, burst.hang());
  ConnectConfig config = config_for({http(a)});
  config.heartbeat_timeout = 0ms;
  auto conn = run_to_end(Connection::async_connect(config, env.env));
  ASSERT_TRUE(conn.ok()) << conn.error();
  // A wait that finds nothing waiting ends the stream; the pauses before the
  // new subscriptions pass on the manual clock.
  EXPECT_TRUE(eventually([&] {
    if ((*conn)->applied_basis() >= 2) return true;
    if (env.clock->pending_timers() > 0) env.clock->advance(config.max_backoff);
    return false;
  }));
}

// A report that fails to apply still arrived: every reconnect after it
// pauses the initial pause, not a doubled one. The failure raises one
// event per distinct error and applied basis, for a sink installed on
// purpose only.
TEST(RunLoopTest, ReportThatFailsToApplyResetsThePauseAndRaisesOneEventPerErrorAndBasis) {
  ManualEnv env;
  ScriptedServer a;
  a.enqueue(paths::kSubscribe, Script().send(handshake(1)).send(report(1)).send(bad_report(2)).hang());
  a.set_standing(paths::kSubscribe, Script().send(handshake(2)).send(bad_report(2)).hang());
  // The endpoint carries user information, which the event never shows.
  auto conn = run_to_end(Connection::async_connect(config_for({"http://user:pw@" + a.endpoint()}), env.env));
  ASSERT_TRUE(conn.ok()) << conn.error();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    size_t before = a.calls(paths::kSubscribe).size();
    pass_pause(env, 100ms);
    env.clock->wait_for_timers(1);
    EXPECT_EQ(a.calls(paths::kSubscribe).size(), before + 1);
  }
  auto events = env.events->with_message("transaction report failed to apply");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tolvek_peer::run_loop");
  EXPECT_EQ(events[0].level, tolvek_runtime::EventLevel::Debug);
  EXPECT_EQ(events[0].field("basis"), "1");
  EXPECT_EQ(events[0].field("t"), "2");
  EXPECT_EQ(events[0].field("endpoint"), "http://***@" + a.endpoint());
  EXPECT_EQ((*conn)->db().basis_t(), 1u);
}

TEST(RunLoopTest, ReportThatFailsToApplyPrintsNothingWithTheDefaultEventSink) {
  auto clock = std::make_shared<tolvek_runtime::ManualClock>();
  const tolvek_runtime::Env env = tolvek_runtime::Env::real().with_clock(clock);
  ScriptedServer a;
  a.set_standing(paths::kSubscribe, Script().send(handshake(0)).send(bad_report(1)).hang());
  ::testing::internal::CaptureStderr();
  auto conn = run_to_end(Connection::async_connect(config_for({http(a)}), env));
  // The failure has been handled once the loop sleeps before its reconnect.
  if (conn.ok()) clock->wait_for_timers(1);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(conn.ok()) << conn.error();
  EXPECT_EQ(printed.find("failed to apply"), std::string::npos) << printed;
}

// A report asserting `doc` as the :db/doc of entity `e`.
std::string doc_report(std::uint64_t t, std::uint64_t e, const std::string& doc) {
  auto tx = tolvek_core::EntityId::tx_entity(t);
  std::vector<tolvek_core::Datom> datoms{
      {tolvek_core::EntityId(e), tolvek_core::EntityId(62), tolvek_core::Value::Str(doc), tx, true}};
  tolvek_core::KeywordInterner none;
  return msg::tx_report(t, static_cast<std::int64_t>(1000 * t), tolvek_test::datoms_payload(datoms, none));
}

// A stream may repeat reports the peer already holds (a transactor resending
// after a reconnect, or out of order): one at or below the applied basis
// changes nothing, whatever its datoms.
TEST(RunLoopTest, ReportsAtOrBelowTheAppliedBasisAreIgnored) {
  ScriptedServer a;
  a.set_standing(paths::kSubscribe, Script()
                                        .send(handshake(0))
                                        .send(report(1))
                                        .send(doc_report(2, 1000, "first"))
                                        .send(doc_report(2, 1000, "first"))  // the same report again
                                        .send(doc_report(2, 1000, "again"))  // other datoms, same basis
                                        .send(doc_report(1, 1001, "below"))  // below the basis
                                        .send(report(3))
                                        .hang());
  auto conn = run_to_end(Connection::async_connect(config_for({http(a)}), tolvek_runtime::Env()));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto db = run_to_end((*conn)->async_sync_to(3));
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_EQ(db->basis_t(), 3u);
  // Reports 1 and 3 assert their instants; report 2 its doc and its instant.
  EXPECT_EQ(db->recorded().size(), 4u);
  auto docs = [&](std::uint64_t e) {
    std::vector<std::string> out;
    for (const auto& v : db->values(tolvek_core::EntityId(e), tolvek_core::EntityId(62)))
      out.push_back(v.debug());
    return out;
  };
  EXPECT_EQ(docs(1000), std::vector<std::string>{R"(Str("first"))"});
  EXPECT_EQ(docs(1001), std::vector<std::string>{});
  EXPECT_EQ(a.calls(paths::kSubscribe).size(), 1u);  // ignoring is no fault
}

// A report asserting `ident` for entity `e`.
std::string ident_report(std::uint64_t t, std::uint64_t e, const tolvek_core::Keyword& ident) {
  tolvek_core::KeywordInterner names;
  auto id = names.intern(ident);
  auto tx = tolvek_core::EntityId::tx_entity(t);
  std::vector<tolvek_core::Datom> datoms{
      {tolvek_core::EntityId(e), tolvek_core::EntityId(10), tolvek_core::Value::Keyword(id), tx, true}};
  return msg::tx_report(t, 0, tolvek_test::datoms_payload(datoms, names));
}

TEST(RunLoopTest, KeywordsDefinedSinceTheHandshakeKeepTheirNames) {
  ScriptedServer a;
  a.set_standing(paths::kSubscribe, Script()
                                        .send(handshake(3))
                                        .send(report(1))
                                        .send(report(2))
                                        .send(report(3))
                                        .send(ident_report(4, 1000, {"a", "x"}))
                                        .send(ident_report(5, 1001, {"a", "y"}))
                                        .hang());
  auto conn = run_to_end(Connection::async_connect(config_for({http(a)}), tolvek_runtime::Env()));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto db = run_to_end((*conn)->async_sync_to(5));
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db->idents().entid({"a", "x"}), tolvek_core::EntityId(1000));
  EXPECT_EQ(db->idents().entid({"a", "y"}), tolvek_core::EntityId(1001));
}

TEST(RunLoopTest, KeywordsLeftByAReportThatFailedToDecodeAreNamedWhenItIsApplied) {
  // The report's first datom interns :a/x, its truncated second one fails.
  tolvek_core::KeywordInterner names;
  auto id = names.intern({"a", "x"});
  auto tx = tolvek_core::EntityId::tx_entity(1);
  std::vector<tolvek_core::Datom> datoms{
      {tolvek_core::EntityId(1000), tolvek_core::EntityId(10), tolvek_core::Value::Keyword(id), tx, true},
      {tolvek_core::EntityId(1001), tolvek_core::EntityId(62), tolvek_core::Value::Str("doc"), tx, true}};
  std::string whole = tolvek_test::datoms_payload(datoms, names);
  std::string truncated = whole.substr(0, whole.size() - 2);

  ScriptedServer a;
  a.enqueue(paths::kSubscribe, Script().send(handshake(0)).send(msg::tx_report(1, 0, truncated)).hang());
  a.set_standing(paths::kSubscribe, Script().send(handshake(1)).send(msg::tx_report(1, 0, whole)).hang());
  ConnectConfig config = config_for({http(a)});
  config.initial_backoff = 1ms;
  auto conn = run_to_end(Connection::async_connect(config, tolvek_runtime::Env()));
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto db = run_to_end((*conn)->async_sync_to(1));
  ASSERT_TRUE(db.ok());
  auto named = db->interner().get({"a", "x"});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(db->idents().entid({"a", "x"}), tolvek_core::EntityId(1000));
}

}  // namespace
}  // namespace tolvek_peer::testing
