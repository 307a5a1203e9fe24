// The payload codec on the payloads that dominate traffic: a 100,000-datom
// transaction-report or scan payload, the same datoms as EDN rows, and a
// 10,000-row query result. Bytes/s is payload bytes; items/s is datoms or
// rows; "values" counts every EDN value (containers and scalars) or datom
// value per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/payload_builder.h"

namespace tolvek_protocol {
namespace {

using tolvek_edn::Edn;
using tolvek_edn::EdnPair;

// Measures encode_edn, decode_edn and decode_datoms on generated data. Seeded generators build the
// input before the timed loops; the row form is made by decoding the datom payload, so both shapes
// carry the same facts. encode() and decode() hold the timed loops for EDN values, and each
// benchmark ends in report(), which turns per-iteration sizes and counts into rates.
constexpr size_t kDatoms = 100000;
constexpr size_t kRows = 10000;
constexpr uint64_t kTx = (uint64_t{1} << 42) | 1000;

// A mix of value types as a transaction report carries them: numbers,
// repeated and unique strings, enumerated keywords, references, instants.
std::vector<uint8_t> datom_payload() {
  // A fixed seed and plain % instead of a library distribution give the same bytes on each call,
  // which datom_rows() relies on to match the datoms of BM_DecodeDatoms100k.
  std::mt19937_64 rng(7);
  testing::PayloadBuilder b;
  b.varint(kDatoms);
  for (size_t i = 0; i < kDatoms; ++i) {
    // Eight consecutive datoms share an entity, one for each attribute 70 to 77, and the switch
    // uses the same i % 8, so an attribute keeps one value type. i = 17 gives entity 100002,
    // attribute 71 and a long.
    const uint64_t e = 100000 + i / 8;
    const uint64_t a = 70 + i % 8;
    // A new transaction starts every 1000 datoms, and i = 0, 17, 34 and so on are written with
    // added = 0.
    b.datom(e, a, kTx + i / 1000, i % 17 != 0 ? 1 : 0);
    switch (i % 8) {
      case 0:
        b.v_str("name-" + std::to_string(rng() % 1000));
        break;
      case 1:
        b.v_long(static_cast<int64_t>(rng() % 100000));
        break;
      case 2:
        b.v_keyword("status/s" + std::to_string(rng() % 20));
        break;
      case 3:
        // 100000 datoms at eight per entity make 12500 entities, so a reference lands on an entity
        // of this payload.
        b.v_ref(100000 + rng() % 12500);
        break;
      case 4:
        b.v_instant(1700000000000 + static_cast<int64_t>(rng() % 1000000000));
        break;
      case 5:
        b.v_double(static_cast<double>(rng() % 1000000) / 7.0);
        break;
      case 6:
        b.v_str("email-" + std::to_string(i) + "@example.com");
        break;
      default:
        b.v_bool(static_cast<uint8_t>(rng() & 1));
        break;
    }
  }
  return b.bytes();
}

// The same datoms as EDN rows [e a v tx added].
Edn datom_rows() {
  tolvek_core::KeywordInterner interner;
  // Keyword values are numbers in this interner, so the same one must resolve them below.
  auto datoms = decode_datoms(datom_payload(), interner);
  std::vector<Edn> rows;
  rows.reserve(datoms->size());
  for (const auto& d : *datoms) {
    Edn v;
    switch (d.v.kind()) {
      case tolvek_core::Value::Kind::Str:
        v = Edn::Str(std::string(d.v.as_str()));
        break;
      case tolvek_core::Value::Kind::Long:
        v = Edn::Long(d.v.as_long());
        break;
      case tolvek_core::Value::Kind::Keyword:
        v = Edn::Keyword(*interner.resolve(d.v.as_keyword()));
        break;
      case tolvek_core::Value::Kind::Ref:
        v = Edn::Long(static_cast<int64_t>(d.v.as_ref().raw()));
        break;
      case tolvek_core::Value::Kind::Instant:
        v = Edn::Tagged("inst", Edn::Long(d.v.as_instant()));
        break;
      case tolvek_core::Value::Kind::Double:
        v = Edn::Double(d.v.as_double().value());
        break;
      default:
        v = Edn::Bool(d.v.kind() == tolvek_core::Value::Kind::Bool && d.v.as_bool());
        break;
    }
    rows.push_back(
        Edn::Vector({Edn::Long(static_cast<int64_t>(d.e.raw())), Edn::Long(static_cast<int64_t>(d.a.raw())),
                     v, Edn::Long(static_cast<int64_t>(d.tx.raw())), Edn::Bool(d.added)}));
  }
  return Edn::Vector(std::move(rows));
}

// A relation of 10,000 rows: an entity id, a name, an age, an enumerated
// keyword, a score and a small pulled map.
Edn query_result() {
  std::mt19937_64 rng(11);
  std::vector<Edn> rows;
  for (size_t i = 0; i < kRows; ++i) {
    std::vector<EdnPair> pulled;
    pulled.emplace_back(Edn::keyword("db/id"), Edn::Long(static_cast<int64_t>(200000 + i)));
    pulled.emplace_back(Edn::keyword("person/email"), Edn::Str("user" + std::to_string(i) + "@example.com"));
    pulled.emplace_back(
        Edn::keyword("person/tags"),
        Edn::Set({Edn::keyword("tag/a"), Edn::keyword("tag/t" + std::to_string(rng() % 10))}));
    // A braced list is evaluated left to right, so the draws from rng keep a fixed order and the
    // result is the same on each call.
    rows.push_back(Edn::Vector(
        {Edn::Long(static_cast<int64_t>(100000 + i)), Edn::Str("name-" + std::to_string(rng() % 1000)),
         Edn::Long(static_cast<int64_t>(rng() % 100)), Edn::keyword("status/s" + std::to_string(rng() % 20)),
         Edn::Double(static_cast<double>(rng() % 100000) / 7.0), Edn::Map(std::move(pulled))}));
  }
  return Edn::Vector(std::move(rows));
}

// Every value of the tree, containers included.
int64_t count_values(const Edn& v) {
  int64_t n = 1;
  switch (v.kind()) {
    case Edn::Kind::List:
    case Edn::Kind::Vector:
    case Edn::Kind::Set:
      for (const Edn& e : v.items()) n += count_values(e);
      break;
    case Edn::Kind::Map:
      for (const auto& [k, val] : v.pairs()) n += count_values(k) + count_values(val);
      break;
    case Edn::Kind::Tagged:
      n += count_values(v.inner());
      break;
    default:
      break;
  }
  return n;
}

// Call after the timed loop, when state.iterations() is final. bytes, items and values are per
// iteration; payload_bytes is not a rate and stays unscaled.
void report(benchmark::State& state, size_t bytes, int64_t items, int64_t values) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * items);
  state.counters["values"] = benchmark::Counter(
      static_cast<double>(values) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}

void BM_DecodeDatoms100k(benchmark::State& state) {
  const auto payload = datom_payload();
  for (auto _ : state) {
    // A fresh interner each time, so no iteration finds keywords left by the one before.
    tolvek_core::KeywordInterner interner;
    auto datoms = decode_datoms(payload, interner);
    benchmark::DoNotOptimize(datoms.ok());
  }
  report(state, payload.size(), kDatoms, kDatoms);
}
BENCHMARK(BM_DecodeDatoms100k)->Unit(benchmark::kMillisecond);

void encode(benchmark::State& state, const Edn& value, int64_t items) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = encode_edn(value);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, bytes, items, count_values(value));
}

// The payload is encoded once, outside the timing. Destroying the decoded tree at the end of each
// iteration is timed.
void decode(benchmark::State& state, const Edn& value, int64_t items) {
  const auto payload = encode_edn(value);
  for (auto _ : state) {
    auto back = decode_edn(payload);
    benchmark::DoNotOptimize(back.ok());
  }
  report(state, payload.size(), items, count_values(value));
}

// The temporary tree is built before encode() starts and lives until it returns, so its cost is
// not timed and the reference stays valid.
void BM_EncodeDatomRows100k(benchmark::State& state) { encode(state, datom_rows(), kDatoms); }
BENCHMARK(BM_EncodeDatomRows100k)->Unit(benchmark::kMillisecond);

void BM_DecodeDatomRows100k(benchmark::State& state) { decode(state, datom_rows(), kDatoms); }
BENCHMARK(BM_DecodeDatomRows100k)->Unit(benchmark::kMillisecond);

void BM_EncodeQueryResult10k(benchmark::State& state) { encode(state, query_result(), kRows); }
BENCHMARK(BM_EncodeQueryResult10k)->Unit(benchmark::kMillisecond);

void BM_DecodeQueryResult10k(benchmark::State& state) { decode(state, query_result(), kRows); }
BENCHMARK(BM_DecodeQueryResult10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvek_protocol
