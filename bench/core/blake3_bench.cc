/*
 * Hashes one buffer of 64 bytes, 4 KiB or 1 MiB per iteration in a single BLAKE3 call and reports
 * bytes per second.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "core/blake3.h"

static void BM_Blake3OneShot(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(tolvek_core::blake3(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3OneShot)->Arg(64)->Arg(4096)->Arg(1 << 20);
