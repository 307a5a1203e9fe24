// Reading a transaction's tempids when one long key recurs: the payload
// writes the text once and refers to it after that, so the reply stays
// small however often the key is named.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "edn/edn.h"
#include "peer/transact.h"
#include "protocol/codec.h"

namespace {

using tolvek_edn::Edn;

void BM_DecodeTempidsRecurringKey(benchmark::State& state) {
  const std::string key(std::size_t{1} << 20, 'k');
  std::vector<tolvek_edn::EdnPair> pairs;
  for (int64_t i = 0; i < state.range(0); ++i) pairs.emplace_back(Edn::Str(key), Edn::Long(i));
  const std::vector<std::uint8_t> payload = tolvek_protocol::encode_edn(Edn::Map(std::move(pairs)));
  for (auto _ : state) {
    auto tempids = tolvek_peer::decode_tempids(tolvek_protocol::ByteView(payload.data(), payload.size()));
    if (!tempids.ok() || tempids->size() != 1) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(tempids);
  }
  state.counters["wire_KiB"] = static_cast<double>(payload.size()) / 1024;
}
BENCHMARK(BM_DecodeTempidsRecurringKey)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
