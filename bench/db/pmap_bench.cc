// Persistent map costs at index scale: one million entries with ~30-byte keys
// shaped like current-state index keys (entity, attribute, value).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "db/pmap.h"

namespace tolvek_db {
namespace {

constexpr size_t kEntries = 1'000'000;
constexpr size_t kAttrsPerEntity = 8;

void put_be64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Entity (8 bytes) + attribute (8 bytes) + a 14-byte value: 30 bytes, and
// increasing with i.
std::string index_key(size_t i) {
  std::string k;
  k.reserve(30);
  put_be64(k, (uint64_t{1} << 42) + i / kAttrsPerEntity);
  put_be64(k, 100 + i % kAttrsPerEntity);
  k.push_back('\x05');
  put_be64(k, i * 0x9E3779B97F4A7C15ull);
  k.append("abcde");
  return k;
}

const std::vector<std::string>& sorted_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> v;
    v.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) v.push_back(index_key(i));
    return v;
  }();
  return keys;
}

using Map = PMap<uint64_t>;

Map build(const std::vector<std::string>& keys) {
  Map::Builder b;
  for (size_t i = 0; i < keys.size(); ++i) b.push_back(keys[i], i);
  return b.finish();
}

const Map& million() {
  static const Map m = build(sorted_keys());
  return m;
}

void BM_BulkBuild1M(benchmark::State& state) {
  const auto& keys = sorted_keys();
  size_t bytes = 0;
  for (auto _ : state) {
    Map m = build(keys);
    bytes = m.memory_bytes();
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / static_cast<double>(keys.size());
}
BENCHMARK(BM_BulkBuild1M)->Unit(benchmark::kMillisecond);

// The indexes hold shared datom references; their copies cost atomic
// increments, so this is the realistic build figure.
struct FakeDatom {
  uint64_t e, a, tx;
};
void BM_BulkBuild1MSharedValues(benchmark::State& state) {
  const auto& keys = sorted_keys();
  std::vector<std::shared_ptr<const FakeDatom>> datoms;
  datoms.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) datoms.push_back(std::make_shared<FakeDatom>(FakeDatom{i, i, i}));
  size_t bytes = 0;
  for (auto _ : state) {
    PMap<std::shared_ptr<const FakeDatom>>::Builder b;
    for (size_t i = 0; i < keys.size(); ++i) b.push_back(keys[i], datoms[i]);
    auto m = b.finish();
    bytes = m.memory_bytes();
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / static_cast<double>(keys.size());
}
BENCHMARK(BM_BulkBuild1MSharedValues)->Unit(benchmark::kMillisecond);

// New keys at random places of a 1M map; each version replaces the previous
// one, so the figure includes freeing the superseded path.
void BM_InsertInto1M(benchmark::State& state) {
  Map m = million();
  std::mt19937_64 rng(1);
  std::string k;
  for (auto _ : state) {
    k = index_key(rng() % kEntries);
    k.back() = 'z';  // not present yet
    m = m.insert(k, 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_InsertInto1M);

void BM_FindIn1M(benchmark::State& state) {
  const Map& m = million();
  const auto& keys = sorted_keys();
  std::mt19937_64 rng(2);
  for (auto _ : state) benchmark::DoNotOptimize(m.find(keys[rng() % kEntries]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FindIn1M);

// Query keys for single-key operations, read in sequence from one flat array
// (as a transaction's keys come from a warm buffer): the figure is the map's
// cost, not fetching each query from a cold string scattered in the heap. The
// pool is large and random, so the map's own nodes stay as cold as under a
// real workload.
constexpr size_t kPool = size_t{1} << 18;
constexpr size_t kKeyBytes = 30;

class QueryPool {
 public:
  QueryPool(uint64_t seed, bool present) {
    std::mt19937_64 rng(seed);
    bytes_.reserve(kPool * kKeyBytes);
    for (size_t i = 0; i < kPool; ++i) {
      std::string k = index_key(rng() % kEntries);
      if (!present) k.back() = 'z';
      bytes_.append(k);
    }
  }
  std::string_view operator[](size_t i) const {
    return std::string_view(bytes_).substr((i % kPool) * kKeyBytes, kKeyBytes);
  }

 private:
  std::string bytes_;
};

void BM_LookupHit1M(benchmark::State& state) {
  const Map& m = million();
  const QueryPool pool(3, true);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m.find(pool[i++]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupHit1M);

void BM_LookupMiss1M(benchmark::State& state) {
  const Map& m = million();
  const QueryPool pool(4, false);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m.find(pool[i++]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupMiss1M);

void BM_LowerBound1M(benchmark::State& state) {
  const Map& m = million();
  const QueryPool pool(5, false);
  size_t i = 0;
  for (auto _ : state) {
    auto it = m.lower_bound(pool[i++]);
    benchmark::DoNotOptimize(it.value());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LowerBound1M);

// One path copy into a 1M map whose old version stays alive (as the previous
// database value does); the figure includes dropping the new version.
void BM_InsertKeepOld1M(benchmark::State& state) {
  const Map& m = million();
  const QueryPool pool(6, false);
  size_t i = 0;
  for (auto _ : state) {
    Map n = m.insert(pool[i++], 1);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_InsertKeepOld1M);

void BM_EraseKeepOld1M(benchmark::State& state) {
  const Map& m = million();
  const QueryPool pool(7, true);
  size_t i = 0;
  for (auto _ : state) {
    Map n = m.erase(pool[i++]);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EraseKeepOld1M);

// A transaction's shape: ten new keys into each of four distinct 1M maps
// (the four indexes), chained per map, with the old versions kept alive.
void BM_Transaction4x10Into1M(benchmark::State& state) {
  static const std::vector<Map> maps = [] {
    std::vector<Map> out;
    for (char tag = 0; tag < 4; ++tag) {
      Map::Builder b;
      for (size_t i = 0; i < kEntries; ++i) {
        std::string k = index_key(i);
        k[0] = tag;  // distinct nodes per map
        b.push_back(k, i);
      }
      out.push_back(b.finish());
    }
    return out;
  }();
  std::mt19937_64 rng(8);
  std::string k;
  for (auto _ : state) {
    for (size_t x = 0; x < maps.size(); ++x) {
      Map n = maps[x];
      for (int d = 0; d < 10; ++d) {
        k = index_key(rng() % kEntries);
        k[0] = static_cast<char>(x);
        k.back() = 'z';
        n = n.insert(k, 1);
      }
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Transaction4x10Into1M)->Unit(benchmark::kMicrosecond);

// The same transaction shape as one batch edit per map: each touched node is
// copied once, later inserts edit the copy in place.
void BM_Transaction4x10Into1MTransient(benchmark::State& state) {
  static const std::vector<Map> maps = [] {
    std::vector<Map> out;
    for (char tag = 0; tag < 4; ++tag) {
      Map::Builder b;
      for (size_t i = 0; i < kEntries; ++i) {
        std::string k = index_key(i);
        k[0] = tag;
        b.push_back(k, i);
      }
      out.push_back(b.finish());
    }
    return out;
  }();
  std::mt19937_64 rng(8);
  std::string k;
  for (auto _ : state) {
    for (size_t x = 0; x < maps.size(); ++x) {
      Map::Transient t = maps[x].transient();
      for (int d = 0; d < 10; ++d) {
        k = index_key(rng() % kEntries);
        k[0] = static_cast<char>(x);
        k.back() = 'z';
        t.insert(k, 1);
      }
      Map n = std::move(t).persist();
      benchmark::DoNotOptimize(n);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Transaction4x10Into1MTransient)->Unit(benchmark::kMicrosecond);

// A prefix scan over one attribute-sized run (arg = entities covered), and
// over the whole map (arg 0, empty prefix).
void BM_PrefixScan(benchmark::State& state) {
  const Map& m = million();
  const size_t entities = static_cast<size_t>(state.range(0));
  std::string prefix;
  if (entities > 0) {
    // All entities whose id shares the leading bytes: a run of about `entities`.
    prefix = index_key(0).substr(0, 8);
    size_t drop = 0;
    for (size_t e = entities; e > 1; e >>= 8) ++drop;
    prefix.resize(8 - drop);
  }
  size_t seen = 0;
  for (auto _ : state) {
    uint64_t sum = 0;
    for (auto [k, v] : m.prefix(prefix)) {
      sum += v + k.size();
      ++seen;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(seen));
}
BENCHMARK(BM_PrefixScan)->Arg(0)->Arg(256)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvek_db
