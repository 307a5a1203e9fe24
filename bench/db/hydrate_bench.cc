// Hydration of a sealed value: the first open (decrypt + decode) against a
// repeat hit in the hydrator's cache.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/hydrator.h"
#include "db/protect.h"

namespace {

using tolvek_core::EntityId;
using tolvek_core::Value;

const EntityId kAttr{100};
const EntityId kClass{50};

// Everything a hydrate call needs: schema, keys and interner are built once, and sealed() and the
// hydrators all read from the same instance.
struct Setup {
  tolvek_core::Schema schema;
  tolvek_db::ClassKeys keys;
  tolvek_core::KeywordInterner interner;

  Setup() {
    tolvek_core::Attribute a;
    a.id = kAttr;
    a.value_type = tolvek_core::ValueType::Str;
    schema.insert(a);
    tolvek_core::ProtectionClass c;
    c.id = kClass;
    c.key_id = "pii";
    c.current_epoch = 1;
    schema.insert_class(c);
    schema.set_protection(kAttr, tolvek_core::ProtectionTimeline{{{1, kClass}}});
    // The key is filed under the same class and epoch 1 that the schema gives as the class's
    // current epoch; the two must agree for sealing to find it.
    keys.insert(kClass, 1,
                tolvek_crypt::share(
                    tolvek_crypt::SecretKey::from_bytes(std::vector<std::uint8_t>(32, 0x42)).value()));
  }

  // Overwrites the leading characters with the index, so the length stays 64 while each index
  // yields a different text: 123 gives "123" followed by 61 x's.
  Value sealed(std::size_t i) const {
    std::string text(64, 'x');
    text.replace(0, std::to_string(i).size(), std::to_string(i));
    return Value::Sealed(tolvek_db::protect::seal_value(schema, keys, kAttr, Value::Str(text), interner).value());
  }
};

void BM_HydrateCacheHit(benchmark::State& state) {
  Setup s;
  tolvek_db::Hydrator h(s.keys);
  Value v = s.sealed(0);
  (void)h.hydrate(s.schema, s.interner, kAttr, EntityId{1}, v).value();
  for (auto _ : state) benchmark::DoNotOptimize(h.hydrate(s.schema, s.interner, kAttr, EntityId{1}, v));
}
BENCHMARK(BM_HydrateCacheHit);

void BM_HydrateFirstOpen(benchmark::State& state) {
  Setup s;
  std::vector<Value> values;
  // All sealing happens before the timed loop, so encryption stays out of the figure.
  for (std::size_t i = 0; i < 4096; ++i) values.push_back(s.sealed(i));
  std::size_t i = 0;
  std::optional<tolvek_db::Hydrator> h;
  h.emplace(s.keys);
  for (auto _ : state) {
    // A new hydrator every pass over the values keeps every open a cache miss.
    if (i == values.size()) {
      // Destroying the old hydrator, with whatever it cached, and building the new one both happen
      // while the clock is stopped.
      state.PauseTiming();
      h.emplace(s.keys);
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(h->hydrate(s.schema, s.interner, kAttr, EntityId{1}, values[i++]));
  }
}
BENCHMARK(BM_HydrateFirstOpen);

}  // namespace
