// The segment cache's two hit paths: a memory hit (lock, lookup, refresh,
// reference count; no copy of the bytes) and a disk hit (file read on the
// blocking pool plus BLAKE3 verification), the latter against the hash alone.
// The requests are awaited one after another by one task of the runtime.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "runtime/async_runtime.h"
#include "store/segment_cache.h"
#include "store/segment_cache/test_access.h"

namespace tolvek_store {
namespace {

namespace fs = std::filesystem;

class NoReader final : public SegmentReader {
 public:
  asio::awaitable<tolvek_core::Result<std::optional<SharedBytes>, StoreError>> async_read_segment(
      BlobId) const override {
    co_return std::optional<SharedBytes>();
  }
};

// A cache in a fresh directory holding one blob of `size` bytes.
struct Bench {
  explicit Bench(std::size_t size, std::uint64_t memory) : blob(size, 'x') {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string templ = (base / "tolvek-cache-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = templ;
    const auto env = tolvek_runtime::Env().with_events(tolvek_runtime::EventSink::discard());
    cache = std::move(SegmentCache::open(SegmentCacheConfig{dir / "cache", 1ull << 30, memory}, env)).value();
    id = digest(as_bytes(blob));
    SegmentCacheTestAccess(*cache).disk_admit(id, tolvek_core::SharedBytes::copy_of(blob));
    SegmentCacheTestAccess(*cache).memory_insert(id, tolvek_core::SharedBytes::copy_of(blob));
  }
  ~Bench() {
    cache.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string blob;
  fs::path dir;
  std::unique_ptr<SegmentCache> cache;
  BlobId id = digest({});
  NoReader reader;
};

// The benchmark's iterations as one task: a request awaited per iteration.
asio::awaitable<void> requests(benchmark::State& state, Bench& b) {
  for (auto _ : state) {
    auto got = co_await b.cache->async_get_or_load(b.id, b.reader);
    benchmark::DoNotOptimize(got);
  }
}

void run_requests(benchmark::State& state, Bench& b) {
  if (!tolvek_runtime::AsyncRuntime::global().spawn(requests(state, b)).join().ok()) {
    state.SkipWithError("the requests were cancelled");
  }
}

void BM_MemoryHit(benchmark::State& state) {
  Bench b(static_cast<std::size_t>(state.range(0)), 1ull << 30);
  run_requests(state, b);
}
BENCHMARK(BM_MemoryHit)->Arg(4096)->Arg(1 << 20);

void BM_DiskHit(benchmark::State& state) {
  Bench b(static_cast<std::size_t>(state.range(0)), 0);  // memory 0: every hit reads the file
  run_requests(state, b);
  if (b.cache->metrics()->disk_hits.load() < static_cast<std::uint64_t>(state.iterations())) {
    state.SkipWithError("not served from disk");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DiskHit)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->UseRealTime();

void BM_Blake3Only(benchmark::State& state) {
  const std::string blob(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(digest(as_bytes(blob)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Blake3Only)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20);

}  // namespace
}  // namespace tolvek_store
