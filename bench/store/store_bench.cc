// Throughput of the storage read path: blob verification, the snapshot
// decoders and whole-file reads through the file-system store.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/async_runtime.h"
#include "runtime/cancel.h"
#include "store/db_root.h"
#include "store/fs_store.h"
#include "store/snapshot.h"

namespace tolvek_store {
namespace {

std::string segment(int keys, int key_len) {
  std::string out;
  for (int i = 0; i < keys; ++i) {
    const auto len = static_cast<std::uint64_t>(key_len);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xff);
    out += std::string(static_cast<std::size_t>(key_len), static_cast<char>('a' + i % 26));
  }
  return out;
}

void BM_Digest(benchmark::State& state) {
  const std::string blob(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(digest(as_bytes(blob)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Digest)->Arg(4096)->Arg(1 << 20);

void BM_DecodeSegmentKeys(benchmark::State& state) {
  const std::string blob = segment(static_cast<int>(state.range(0)), 40);
  for (auto _ : state) benchmark::DoNotOptimize(snapshot::decode_segment_keys(as_bytes(blob)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blob.size()));
}
BENCHMARK(BM_DecodeSegmentKeys)->Arg(10000);

void BM_DecodeIndexManifest(benchmark::State& state) {
  std::string blob = "tolvek-index-manifest-v1\n";
  for (int i = 0; i < state.range(0); ++i) blob += std::string(64, "0123456789abcdef"[i % 16]) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(snapshot::decode_index_manifest(as_bytes(blob)));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeIndexManifest)->Arg(1000);

void BM_DecodeDbRoot(benchmark::State& state) {
  const std::string id(64, 'a');
  const std::string text = "tolvek-root-v4\n1\n123456789\n" + id + "\n" + id + "\n" + id + "\n" + id +
                           "\nnote\n-17\n-\n5\n-9\n99\n";
  for (auto _ : state) benchmark::DoNotOptimize(DbRoot::decode(as_bytes(text)));
}
BENCHMARK(BM_DecodeDbRoot);

// A store in a fresh temporary folder holding one blob of about `size`
// bytes; the folder goes with it.
struct FsBench {
  explicit FsBench(std::int64_t size)
      : root(std::filesystem::temp_directory_path() / ("tolvek-store-bench-" + std::to_string(::getpid()))),
        store(FsStore::open(root)),
        blob(segment(static_cast<int>(size) / 48, 40)),
        id(digest(as_bytes(blob))) {
    if (store.ok()) std::ofstream(root / "blobs" / id.hex(), std::ios::binary) << blob;
  }
  ~FsBench() { std::filesystem::remove_all(root); }

  std::filesystem::path root;
  tolvek_core::Result<FsStore, StoreError> store;
  std::string blob;
  BlobId id;
};

// A whole read awaited: spawned as a task on the asynchronous runtime and
// joined from this thread, the file read (metadata, read, verification) on
// the runtime's blocking pool.
void BM_FsStoreAsyncGet(benchmark::State& state) {
  FsBench bench(state.range(0));
  if (!bench.store.ok()) {
    state.SkipWithError(bench.store.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto got = tolvek_runtime::spawn_async(bench.store->async_get(bench.id)).join();
    if (!got.ok() || !got->ok()) {
      state.SkipWithError("read failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bench.blob.size()));
}
BENCHMARK(BM_FsStoreAsyncGet)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace
}  // namespace tolvek_store
