// Loading a published snapshot of 1,000,000 datoms from a file-system
// store: cold (every blob read from its file and verified), and through a
// warm segment cache (every blob in the memory tier). The loads read and
// decode up to kSegmentReadsAtOnce segments at once, on the runtime's
// workers and blocking pool, so process CPU time is reported with the wall
// time. For scale: hashing the
// EAVT blobs once (what the store's verification costs), decoding their
// keys and turning the keys into datoms, each alone.
//
// The store is written once per run into a temporary directory; the
// operating system's page cache is warm after that, so "cold" means cold
// for this process's caches, not for the disk.
//
// BM_LoadForms compares segment reads one at a time with kSegmentReadsAtOnce
// at a time, at 100k and 1M
// datoms, without a segment cache, through a cold one (a fresh directory
// each time: every blob is read below and admitted) and a warm one (every
// blob in the memory tier). Closing a cold cache, which finishes the
// admissions and index write it left to the background, is not part of
// the load; its mean time is the close_ms counter.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/datom.h"
#include "core/keyword.h"
#include "core/schema.h"
#include "db/database.h"
#include "db/indexes.h"
#include "peer/segment_cached.h"
#include "peer/segment_discovered.h"
#include "peer/snapshot_load.h"
#include "runtime/async_runtime.h"
#include "store/db_root.h"
#include "store/discovered_store.h"
#include "store/segment_cache.h"
#include "store/snapshot.h"
#include "tests/support/snapshot_writer.h"

namespace {

using tolvek_core::Attribute;
using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Keyword;
using tolvek_core::Value;
using tolvek_core::ValueType;

constexpr std::uint64_t kDatoms = 1'000'000;

// `op` run to its end as a task of the global runtime, from the bench's
// own thread; its value, or what the task ended with.
template <class T>
tolvek_core::Result<T, tolvek_runtime::RuntimeError> run(asio::awaitable<T> op) {
  return tolvek_runtime::AsyncRuntime::global().spawn(std::move(op)).join();
}

// A blob the bench needs, or the run ends.
tolvek_store::SharedBytes must_read(const std::shared_ptr<tolvek_peer::PeerStorage>& storage,
                                    const tolvek_store::BlobId& id) {
  auto read = run(storage->async_get_blob(id));
  if (!read.ok() || !read->ok() || !read->value()) {
    std::fprintf(stderr, "reading blob %s failed\n", id.hex().c_str());
    std::abort();
  }
  return *read->value();
}
constexpr std::uint64_t kAttrs = 8;

tolvek_db::Db bench_db(std::uint64_t datom_count = kDatoms) {
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
  const ValueType types[kAttrs] = {ValueType::Str,     ValueType::Long,  ValueType::Ref,
                                   ValueType::Str,     ValueType::Long,  ValueType::Instant,
                                   ValueType::Keyword, ValueType::Double};
  for (std::uint64_t i = 0; i < kAttrs; ++i) {
    Attribute a;
    a.id = EntityId(100 + i);
    a.value_type = types[i];
    if (i == 0) a.unique = tolvek_core::Unique::Identity;
    schema.insert(a);
    idents.insert(Keyword::parse("item/a" + std::to_string(i)), a.id);
  }
  tolvek_core::KeywordInterner interner;
  for (int k = 0; k < 50; ++k) interner.intern(Keyword::parse("tag/t" + std::to_string(k)));
  std::vector<Datom> datoms;
  datoms.reserve(datom_count);
  for (std::uint64_t i = 0; datoms.size() < datom_count; ++i) {
    const std::uint64_t e = (2ull << 42) | (1 + i / kAttrs), a = i % kAttrs;
    Value v = Value::Long(0);
    switch (a) {
      case 0:
        v = Value::Str("item-" + std::to_string(e & 0xFFFFFF));
        break;
      case 1:
        v = Value::Long(static_cast<std::int64_t>((i * 7919) % 100000));
        break;
      case 2:
        v = Value::Ref(EntityId((2ull << 42) | (1 + (i * 31) % 100000)));
        break;
      case 3:
        v = Value::Str("text " + std::to_string(i % 1000));
        break;
      case 4:
        v = Value::Long(static_cast<std::int64_t>(i));
        break;
      case 5:
        v = Value::Instant(1'700'000'000'000 + static_cast<std::int64_t>(i));
        break;
      case 6:
        v = Value::Keyword(i % 50);
        break;
      default:
        v = Value::Double(static_cast<double>(i) * 0.5);
        break;
    }
    datoms.push_back(Datom{EntityId(e), EntityId(100 + a), v, EntityId::tx_entity(1 + i / 1000), true});
  }
  return tolvek_db::Db::from_current_snapshot(1000, std::move(schema), std::move(idents), std::move(interner),
                                              std::move(datoms));
}

// The published store, written once for the whole run.
struct Published {
  std::filesystem::path dir;
  std::filesystem::path store;
  std::vector<tolvek_store::BlobId> eavt_blobs;  // the manifest and its segments
  std::uint64_t eavt_bytes = 0;

  explicit Published(std::uint64_t datom_count = kDatoms) {
    dir = std::filesystem::temp_directory_path() /
          ("tolvek-peer-bench-" + std::to_string(getpid()) + "-" + std::to_string(datom_count));
    store = dir / "store";
    auto sink = tolvek_test::filesystem_sink(store);
    tolvek_test::SnapshotLayout layout;
    layout.keys_per_segment = 4096;
    if (auto err = tolvek_test::publish_snapshot(*sink, "bench", bench_db(datom_count), layout)) {
      std::fprintf(stderr, "publishing failed: %s\n", err->c_str());
      std::abort();
    }
    auto storage = open();
    auto root_bytes = run(storage->async_get_peer_root("db:bench"));
    if (!root_bytes.ok() || !root_bytes->ok() || !root_bytes->value()) {
      std::fprintf(stderr, "reading the root failed\n");
      std::abort();
    }
    auto root = tolvek_store::DbRoot::decode(root_bytes->value()->span());
    const auto manifest = must_read(storage, root->index_roots->at(0));
    eavt_blobs.push_back(root->index_roots->at(0));
    const auto children = tolvek_store::snapshot::decode_index_manifest(manifest.span()).value();
    eavt_blobs.insert(eavt_blobs.end(), children.begin(), children.end());
    for (const auto& id : eavt_blobs) eavt_bytes += std::filesystem::file_size(store / "blobs" / id.hex());
  }
  ~Published() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::shared_ptr<tolvek_peer::PeerStorage> open() const {
    using tolvek_store::discovery::DiscoveredStoreSpec;
    auto opening = DiscoveredStoreSpec(DiscoveredStoreSpec::Filesystem{store}).async_open_existing();
    auto s = tolvek_runtime::AsyncRuntime::global().spawn(std::move(opening)).join().value().value();
    return std::make_shared<tolvek_peer::DiscoveredPeerStorage>(std::move(s));
  }
};

const Published& published() {
  static const Published p;
  return p;
}

// A store of `datom_count` datoms, written on first use and kept for the run.
const Published& published(std::uint64_t datom_count) {
  if (datom_count == kDatoms) return published();
  static std::mutex mu;
  static std::map<std::uint64_t, std::unique_ptr<Published>> stores;
  std::lock_guard lock(mu);
  auto& p = stores[datom_count];
  if (!p) p = std::make_unique<Published>(datom_count);
  return *p;
}

void load_once(benchmark::State& state, std::shared_ptr<tolvek_peer::PeerStorage> storage) {
  auto db = run(tolvek_peer::segment::async_load_current_snapshot(std::move(storage), "bench"));
  if (!db.ok() || !db->ok() || !(*db)->has_value() || (**db)->basis_t() != 1000) {
    state.SkipWithError("load failed");
    return;
  }
  benchmark::DoNotOptimize(db);
}

void BM_LoadCold(benchmark::State& state) {
  const auto& p = published();
  for (auto _ : state) {
    load_once(state, p.open());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.eavt_bytes));
  state.counters["datoms"] = static_cast<double>(kDatoms);
}
BENCHMARK(BM_LoadCold)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

void BM_LoadWarmCache(benchmark::State& state) {
  const auto& p = published();
  const auto cache_dir = p.dir / "cache";
  std::filesystem::remove_all(cache_dir);
  auto cache = tolvek_store::SegmentCache::open({cache_dir, 1ull << 30, 512ull << 20}).value();
  auto storage = std::make_shared<tolvek_peer::CachedPeerStorage>(std::move(cache), p.open());
  load_once(state, storage);  // fills both tiers
  for (auto _ : state) load_once(state, storage);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.eavt_bytes));
}
BENCHMARK(BM_LoadWarmCache)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3);

enum Form : std::int64_t { kOneAtATime, kReadAhead };
enum Cache : std::int64_t { kNoCache, kColdCache, kWarmCache };

std::optional<tolvek_db::Db> load_in_form(Form form, std::shared_ptr<tolvek_peer::PeerStorage> storage) {
  using tolvek_peer::segment::kSegmentReadsAtOnce;
  const std::size_t reads = form == kReadAhead ? kSegmentReadsAtOnce : 1;
  auto db = run(tolvek_peer::segment::async_load_current_snapshot(std::move(storage), "bench", reads));
  if (!db.ok() || !db->ok() || !(*db)->has_value()) return std::nullopt;
  return std::move(**db);
}

std::shared_ptr<tolvek_peer::PeerStorage> cached_storage(const Published& p, const std::string& name) {
  const auto cache_dir = p.dir / name;
  std::filesystem::remove_all(cache_dir);
  auto cache = tolvek_store::SegmentCache::open({cache_dir, 1ull << 30, 512ull << 20}).value();
  return std::make_shared<tolvek_peer::CachedPeerStorage>(std::move(cache), p.open());
}

// Args: datoms, Form, Cache.
void BM_LoadForms(benchmark::State& state) {
  const auto datom_count = static_cast<std::uint64_t>(state.range(0));
  const auto form = static_cast<Form>(state.range(1));
  const auto cache = static_cast<Cache>(state.range(2));
  const auto& p = published(datom_count);
  std::shared_ptr<tolvek_peer::PeerStorage> warm;
  double close_seconds = 0;
  if (cache == kWarmCache) {
    warm = cached_storage(p, "warm-cache");
    if (!load_in_form(kReadAhead, warm)) state.SkipWithError("load failed");  // fills both tiers
  }
  for (auto _ : state) {
    std::shared_ptr<tolvek_peer::PeerStorage> storage;
    if (cache == kWarmCache) {
      storage = warm;
    } else if (cache == kColdCache) {
      state.PauseTiming();
      storage = cached_storage(p, "cold-cache");
      state.ResumeTiming();
    } else {
      storage = p.open();
    }
    // A copy: the storage (and a cache's closing) outlives the load.
    auto db = load_in_form(form, storage);
    if (!db || db->basis_t() != 1000) {
      state.SkipWithError("load failed");
      return;
    }
    benchmark::DoNotOptimize(db);
    state.PauseTiming();
    db.reset();  // the value's teardown is not the load's
    // Nor is closing the cache, which finishes its background admissions
    // and index write: reported on its own.
    const auto closing = std::chrono::steady_clock::now();
    storage.reset();
    close_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.eavt_bytes));
  if (cache == kColdCache) {
    state.counters["close_ms"] = 1000 * close_seconds / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_LoadForms)
    ->ArgNames({"datoms", "form", "cache"})
    ->ArgsProduct({{100'000, static_cast<std::int64_t>(kDatoms)},
                   {kOneAtATime, kReadAhead},
                   {kNoCache, kColdCache, kWarmCache}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(5);

// The value builds its indexes on first use; a first scan after the load
// shows what a connection pays before its first query.
void BM_LoadColdThenFirstScan(benchmark::State& state) {
  const auto& p = published();
  for (auto _ : state) {
    auto db = run(tolvek_peer::segment::async_load_current_snapshot(p.open(), "bench"));
    if (!db.ok() || !db->ok() || !(*db)->has_value()) {
      state.SkipWithError("load failed");
      return;
    }
    auto scan = (**db)->datoms_prefix(tolvek_core::Index::Eavt, "");
    benchmark::DoNotOptimize(scan.begin() != scan.end());
  }
}
BENCHMARK(BM_LoadColdThenFirstScan)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3);

// The hashing limit: BLAKE3 over every EAVT blob once, bytes in memory.
void BM_HashEavtBlobs(benchmark::State& state) {
  const auto& p = published();
  std::vector<tolvek_store::SharedBytes> blobs;
  auto storage = p.open();
  for (const auto& id : p.eavt_blobs) blobs.push_back(must_read(storage, id));
  for (auto _ : state) {
    for (const auto& b : blobs) benchmark::DoNotOptimize(tolvek_store::digest(b.span()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.eavt_bytes));
}
BENCHMARK(BM_HashEavtBlobs)->Unit(benchmark::kMillisecond);

// The parts of a load, each alone: reading the keys (with the store's
// reads and checks), then turning the keys into datoms.
void BM_LoadIndexKeys(benchmark::State& state) {
  const auto& p = published();
  auto storage = p.open();
  for (auto _ : state) {
    auto keys = run(tolvek_peer::segment::async_load_index_keys(storage, p.eavt_blobs[0]));
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_LoadIndexKeys)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_DatomsFromKeys(benchmark::State& state) {
  const auto& p = published();
  auto keys = run(tolvek_peer::segment::async_load_index_keys(p.open(), p.eavt_blobs[0])).value().value();
  for (auto _ : state) {
    std::vector<Datom> datoms;
    datoms.reserve(keys.size());
    for (const auto& k : keys)
      datoms.push_back(Datom::from_key(tolvek_core::Index::Eavt, std::span<const std::uint8_t>(k)).value());
    benchmark::DoNotOptimize(datoms);
  }
}
BENCHMARK(BM_DatomsFromKeys)->Unit(benchmark::kMillisecond);

}  // namespace
