// Throughput of the sortable encoding and index-key building, the inner loop
// of index construction and snapshot loading.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/datom.h"
#include "core/encoding.h"

namespace tolvek_core {
namespace {

// A mix resembling real datoms: mostly numbers, refs, keywords and short text.
std::vector<Value> sample_values() {
  std::vector<Value> out;
  for (int i = 0; i < 1024; ++i) {
    // The kinds take turns, so 1,024 values hold 171 each of the first four kinds and 170 each of
    // strings and instants.
    switch (i % 6) {
      case 0:
        // Covers both signs: i = 60 gives -24,860 and i = 66 gives 22,654.
        out.push_back(Value::Long(i * 7919 - 500000));
        break;
      case 1:
        out.push_back(Value::Ref(EntityId(1000 + static_cast<uint64_t>(i))));
        break;
      case 2:
        out.push_back(Value::Keyword(static_cast<uint64_t>(i % 40)));
        break;
      case 3:
        out.push_back(Value::Double(i * 0.25));
        break;
      case 4:
        out.push_back(Value::Str("person-name-" + std::to_string(i)));
        break;
      default:
        out.push_back(Value::Instant(1700000000000 + i));
        break;
    }
  }
  return out;
}

std::vector<Datom> sample_datoms() {
  std::vector<Datom> out;
  // The braced initializer below is evaluated left to right, so e++ has already taken effect when
  // the attribute and transaction are computed. The first datom has entity 5000, but attribute 70
  // + 5001 % 9 = 76 and transaction 5001 / 16 = 312.
  uint64_t e = 5000;
  for (const Value& v : sample_values())
    out.push_back(Datom{EntityId(e++), EntityId(70 + e % 9), v, EntityId::tx_entity(e / 16), true});
  return out;
}

void BM_EncodeValue(benchmark::State& state) {
  const auto values = sample_values();
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    for (const Value& v : values) {
      // clear() keeps the capacity, so once the buffer has grown to the longest value the loop
      // measures encoding without allocation.
      buf.clear();
      encode_into(v, buf);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_EncodeValue);

void BM_DecodeValue(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> encoded;
  // Encoded ahead of the timed loop, so only decoding is measured.
  for (const Value& v : sample_values()) encoded.push_back(encode_value(v));
  for (auto _ : state) {
    for (const auto& e : encoded) benchmark::DoNotOptimize(decode_value(e));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_DecodeValue);

// Full keys of one datom for all four indexes into a reused buffer.
void BM_DatomKeysInto(benchmark::State& state) {
  const auto datoms = sample_datoms();
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    for (const Datom& d : datoms) {
      for (Index i : {Index::Eavt, Index::Aevt, Index::Avet, Index::Vaet}) {
        buf.clear();
        d.key_into(i, buf);
        benchmark::DoNotOptimize(buf.data());
      }
    }
  }
  // An item is one key, not one datom: 1,024 datoms times four indexes make 4,096 per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * datoms.size() * 4));
}
BENCHMARK(BM_DatomKeysInto);

// Datom::key as the index builder calls it: one new vector per key.
void BM_DatomKeyAlloc(benchmark::State& state) {
  const auto datoms = sample_datoms();
  for (auto _ : state) {
    // The returned vector dies within the statement, so its allocation and its release are both
    // timed.
    for (const Datom& d : datoms) benchmark::DoNotOptimize(d.key(Index::Eavt));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * datoms.size()));
}
BENCHMARK(BM_DatomKeyAlloc);

void BM_DatomFromKey(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> keys;
  // The keys are built for EAVT, and from_key below must be given the same index because the key's
  // field order depends on it.
  for (const Datom& d : sample_datoms()) keys.push_back(d.key(Index::Eavt));
  for (auto _ : state) {
    for (const auto& k : keys) benchmark::DoNotOptimize(Datom::from_key(Index::Eavt, k));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_DatomFromKey);

void BM_CompareValues(benchmark::State& state) {
  const auto values = sample_values();
  for (auto _ : state) {
    int less = 0;
    // Neighbours in the sample are of different kinds, so this times ordering across kinds, not
    // two longs or two strings. Summing the outcomes keeps the comparisons from being optimized
    // away.
    for (size_t i = 1; i < values.size(); ++i) less += (values[i - 1] < values[i]) ? 1 : 0;
    benchmark::DoNotOptimize(less);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (values.size() - 1)));
}
BENCHMARK(BM_CompareValues);

}  // namespace
}  // namespace tolvek_core
