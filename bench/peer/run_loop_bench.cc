// Reports applied per second through a connection's run loop, as a user
// sees them: a transactor on loopback (the scripted test server) streams
// transaction reports right after the handshake; the clock runs from
// connect's return until sync_to sees the last report's basis, so it covers
// the stream's reads, the decoding and every new database value. Each
// report asserts `per_report` strings of a user attribute on new entities of
// a user partition (no schema change, so values extend their indexes); the
// value starts empty. Only the public connection API is used.
//
// Args: reports, per_report, and the heartbeat interval the handshake
// announces (0: none; a transactor announcing one makes every wait for an
// item race a deadline of three intervals). Time is manual (server setup,
// the script's messages and connect are not counted); items are reports,
// and `datoms_per_second` is the datom rate over the same time.
//
// The server writes the reports back to back (Script::send_all), so the
// client's reads, not the server's writes, set the pace;
// BM_PlainReaderDrainsStream shows what the server and the transport
// deliver to a client that only parses.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/attribute.h"
#include "core/datom.h"
#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "db/idents.h"
#include "peer/connection.h"
#include "protocol/pb.h"
#include "runtime/async_runtime.h"
#include "tests/support/messages.h"
#include "tests/support/payload_writer.h"
#include "tests/support/scripted_server.h"

namespace {

using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Value;

constexpr std::uint64_t kName = 100;  // :bench/name, a string attribute
constexpr std::uint64_t kUserPartition = 2;

std::string schema() {
  tolvek_core::Schema schema;
  tolvek_core::Attribute name;
  name.id = EntityId(kName);
  name.value_type = tolvek_core::ValueType::Str;
  schema.insert(name);
  tolvek_db::Idents idents;
  idents.insert(tolvek_core::Keyword("bench", "name"), EntityId(kName));
  return tolvek_test::schema_payload(schema, idents);
}

std::string report(std::uint64_t t, std::uint64_t per_report) {
  std::vector<Datom> datoms;
  const auto tx = EntityId::tx_entity(t);
  for (std::uint64_t j = 0; j < per_report; ++j) {
    const EntityId e((kUserPartition << EntityId::PARTITION_SHIFT) | (t * per_report + j));
    datoms.push_back(
        {e, EntityId(kName), Value::Str("report " + std::to_string(t) + "/" + std::to_string(j)), tx, true});
  }
  tolvek_core::KeywordInterner none;
  return tolvek_test::msg::tx_report(t, static_cast<std::int64_t>(t),
                                     tolvek_test::datoms_payload(datoms, none));
}

// The handshake at basis 1, then reports 2 .. reports + 1 back to back.
tolvek_test::Script stream_script(std::uint64_t reports, std::uint64_t per_report,
                                  std::uint64_t heartbeat_ms = 0) {
  tolvek_test::Script script;
  script.send(tolvek_test::msg::handshake(1, 0, schema(), heartbeat_ms));
  std::vector<std::string> items;
  items.reserve(reports);
  for (std::uint64_t t = 2; t < 2 + reports; ++t) items.push_back(report(t, per_report));
  script.send_all(std::move(items));
  script.hang();
  return script;
}

void BM_RunLoopAppliesReports(benchmark::State& state) {
  const auto reports = static_cast<std::uint64_t>(state.range(0));
  const auto per_report = static_cast<std::uint64_t>(state.range(1));
  const auto heartbeat_ms = static_cast<std::uint64_t>(state.range(2));
  const tolvek_test::Script script = stream_script(reports, per_report, heartbeat_ms);
  const std::uint64_t last = reports + 1;

  for (auto _ : state) {
    tolvek_test::ScriptedServer server;
    server.set_standing(tolvek_test::paths::kSubscribe, script);
    auto config = tolvek_peer::ConnectConfig::make("http://" + server.endpoint(), "db");
    auto connection =
        tolvek_runtime::spawn_async(tolvek_peer::Connection::async_connect(config, tolvek_runtime::Env()))
            .join();
    if (!connection.ok() || !connection->ok()) {
      state.SkipWithError("connect failed");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto synced = tolvek_runtime::spawn_async((**connection)->async_sync_to(last)).join();
    const auto end = std::chrono::steady_clock::now();
    if (!synced.ok() || !synced->ok() || (*synced)->basis_t() != last) {
      state.SkipWithError("sync_to failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * reports));
  state.counters["datoms_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * reports * per_report), benchmark::Counter::kIsRate);
}
// The same stream read by gRPC's own synchronous stub, parsing each item
// and applying nothing: what the server and the transport deliver, the
// ceiling of the run loop's rate on this machine.
void BM_PlainReaderDrainsStream(benchmark::State& state) {
  const auto reports = static_cast<std::uint64_t>(state.range(0));
  const auto per_report = static_cast<std::uint64_t>(state.range(1));
  const tolvek_test::Script script = stream_script(reports, per_report);
  for (auto _ : state) {
    tolvek_test::ScriptedServer server;
    server.set_standing(tolvek_test::paths::kSubscribe, script);
    auto stub = tolvek::v1::Transactor::NewStub(
        grpc::CreateChannel(server.endpoint(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    tolvek::v1::SubscribeRequest request;
    request.set_database("db");
    auto reader = stub->Subscribe(&context, request);
    tolvek::v1::SubscribeItem item;
    if (!reader->Read(&item)) {
      state.SkipWithError("no handshake");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t read = 0;
    while (read < reports && reader->Read(&item)) ++read;
    const auto end = std::chrono::steady_clock::now();
    if (read != reports) {
      state.SkipWithError("stream ended early");
      return;
    }
    context.TryCancel();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * reports));
  state.counters["datoms_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * reports * per_report), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RunLoopAppliesReports)
    ->ArgNames({"reports", "per_report", "heartbeat_ms"})
    ->ArgsProduct({{1'000, 10'000}, {1, 10}, {0, 5'000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK(BM_PlainReaderDrainsStream)
    ->ArgNames({"reports", "per_report"})
    ->Args({10'000, 1})
    ->Args({10'000, 10})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
