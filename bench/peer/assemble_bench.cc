// Query result assembly on a 100,000-row relation streamed in 100 chunks of
// 1,000 rows ([entity name count] tuples), and on a single scalar chunk.
// items/s counts result rows; bytes/s counts chunk payload bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "peer/server.h"
#include "protocol/codec.h"

namespace tolvek_peer::server {
namespace {

using tolvek_edn::Edn;

constexpr int kChunks = 100;
constexpr int kRowsPerChunk = 1000;

// Builds the whole relation up front and returns the summed payload size through `bytes`, which is
// reset first, so the caller's earlier value does not matter.
std::vector<tolvek_protocol::pb::QueryResultChunk> relation_chunks(std::size_t& bytes) {
  std::vector<tolvek_protocol::pb::QueryResultChunk> chunks;
  bytes = 0;
  for (int c = 0; c < kChunks; ++c) {
    std::vector<Edn> rows;
    for (int r = 0; r < kRowsPerChunk; ++r) {
      // Row number across all chunks, so entities never repeat. Chunk 2, row 5 gives 2005: entity
      // 102005, "name-11" (2005 % 997) and count 5 (2005 % 50).
      int i = c * kRowsPerChunk + r;
      rows.push_back(Edn::Vector(
          {Edn::Long(100000 + i), Edn::Str("name-" + std::to_string(i % 997)), Edn::Long(i % 50)}));
    }
    // Each chunk's payload is one encoded vector holding its 1,000 row vectors.
    auto payload = tolvek_protocol::encode_edn(Edn::Vector(std::move(rows)));
    tolvek_protocol::pb::QueryResultChunk chunk;
    chunk.set_shape(1);
    chunk.set_rows(std::string(payload.begin(), payload.end()));
    bytes += payload.size();
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

void BM_AssembleRelation(benchmark::State& state) {
  std::size_t bytes = 0;
  // Encoding is done once, before the loop, and the same chunks are assembled in every iteration.
  auto chunks = relation_chunks(bytes);
  for (auto _ : state) {
    auto result = assemble_query_result(chunks);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kChunks * kRowsPerChunk);
  // `bytes` already covers all 100 chunks, so one iteration counts it once.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_AssembleRelation)->Unit(benchmark::kMillisecond);

void BM_AssembleScalar(benchmark::State& state) {
  // The payload is a bare number, not a vector of rows, and its chunk carries shape 4 where the
  // relation's chunks carry 1.
  auto payload = tolvek_protocol::encode_edn(Edn::Long(42));
  std::vector<tolvek_protocol::pb::QueryResultChunk> chunks(1);
  chunks[0].set_shape(4);
  chunks[0].set_rows(std::string(payload.begin(), payload.end()));
  for (auto _ : state) {
    auto result = assemble_query_result(chunks);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssembleScalar);

}  // namespace
}  // namespace tolvek_peer::server
