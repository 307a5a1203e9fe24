// Helpers of the connection tests: scripted transactors on loopback, the
// subscription messages they send, and an environment on a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/datom.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/idents.h"
#include "peer/connection.h"
#include "peer/connection_state.h"
#include "protocol/pb.h"
#include "runtime/env.h"
#include "runtime/event_sink.h"
#include "runtime/manual_clock.h"
#include "tests/support/messages.h"
#include "tests/support/payload_writer.h"
#include "tests/support/scripted_server.h"

namespace tolvek_peer::testing {

using tolvek_test::Script;
using tolvek_test::ScriptedServer;
namespace msg = tolvek_test::msg;
namespace paths = tolvek_test::paths;

inline std::string empty_schema() { return tolvek_test::schema_payload({}, {}); }

// The basis decides how much backfill a connect waits for: with 0 it completes on the handshake
// alone, while with 2 the script must also send report(1) and report(2), or the connect fails when
// the stream ends.
inline std::string handshake(std::uint64_t basis, std::uint64_t heartbeat_ms = 0) {
  return msg::handshake(basis, 0, empty_schema(), heartbeat_ms);
}

// A report whose one datom asserts its own transaction's instant.
inline std::string report(std::uint64_t t) {
  auto tx = tolvek_core::EntityId::tx_entity(t);
  // The transaction is both the entity and the tx of the datom, and its instant equals the one in
  // the message itself: t = 3 gives 3000 in both places.
  std::vector<tolvek_core::Datom> datoms{{tx, tolvek_core::EntityId(50),
                                          tolvek_core::Value::Instant(static_cast<std::int64_t>(1000 * t)),
                                          tx, true}};
  // An empty interner is enough because the datom holds no keyword value.
  tolvek_core::KeywordInterner none;
  return msg::tx_report(t, static_cast<std::int64_t>(1000 * t), tolvek_test::datoms_payload(datoms, none));
}

// Datoms that do not decode: a list announcing five datoms and holding none.
inline std::string bad_report(std::uint64_t t) { return msg::tx_report(t, 0, std::string("\x05", 1)); }

inline std::string http(const ScriptedServer& server) { return "http://" + server.endpoint(); }

// Decodes the recorded Subscribe requests in the order the server lists them, one element per
// call, so the size also counts the subscription attempts.
inline std::vector<tolvek_protocol::pb::SubscribeRequest> subscribes(const ScriptedServer& server) {
  std::vector<tolvek_protocol::pb::SubscribeRequest> out;
  for (const auto& call : server.calls(paths::kSubscribe)) {
    out.emplace_back();
    out.back().ParseFromString(call.request);
  }
  return out;
}

// Spins until `cond` holds; false after a generous bound.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::seconds bound = std::chrono::seconds(20)) {
  auto give_up = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the time, so one that already holds succeeds even with a zero
  // bound. It runs on the calling thread, and a call that blocks is not cut short.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The env is built from the two members above it, so they must stay declared first. Tests keep
// using `clock` and `events` to drive and inspect code that was given `env`.
struct ManualEnv {
  std::shared_ptr<tolvek_runtime::ManualClock> clock = std::make_shared<tolvek_runtime::ManualClock>();
  std::shared_ptr<tolvek_runtime::CapturingEventSink> events =
      std::make_shared<tolvek_runtime::CapturingEventSink>();
  tolvek_runtime::Env env = tolvek_runtime::Env::real().with_clock(clock).with_events(events);
};

inline ConnectConfig config_for(std::vector<std::string> endpoints) {
  // The first endpoint is read before the list is moved on the next line. An empty list passes ""
  // here and then leaves the config with no endpoints.
  ConnectConfig config = ConnectConfig::make(endpoints.empty() ? "" : endpoints.front(), "db");
  config.endpoints = std::move(endpoints);
  return config;
}

}  // namespace tolvek_peer::testing
