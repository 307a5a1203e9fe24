// Pulling a whole component tree of 1,000 entities (fan-out 10, four
// levels): the wildcard pull through component attributes, the same tree
// through an explicit recursive pattern, and one entity's plain attributes.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "core/attribute.h"
#include "core/datom.h"
#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/database.h"
#include "db/idents.h"
#include "query/edn_names.h"
#include "query/pull/pull.h"

namespace tolvek_query {
namespace {

using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Keyword;
using tolvek_core::Value;

constexpr uint64_t kLabel = 100;  // :node/label string
constexpr uint64_t kSize = 101;   // :node/size long
constexpr uint64_t kChild = 102;  // :node/child ref, many, component
constexpr uint64_t kRoot = 10'000;
constexpr uint64_t kNodes = 1000;

tolvek_db::Db component_tree() {
  tolvek_core::Schema schema;
  auto attr = [&](uint64_t id, tolvek_core::ValueType t, tolvek_core::Cardinality c, bool component) {
    tolvek_core::Attribute a;
    a.id = EntityId(id);
    a.value_type = t;
    a.cardinality = c;
    a.is_component = component;
    schema.insert(a);
  };
  attr(kLabel, tolvek_core::ValueType::Str, tolvek_core::Cardinality::One, false);
  attr(kSize, tolvek_core::ValueType::Long, tolvek_core::Cardinality::One, false);
  attr(kChild, tolvek_core::ValueType::Ref, tolvek_core::Cardinality::Many, true);
  tolvek_db::Idents idents;
  idents.insert(Keyword::parse("node/label"), EntityId(kLabel));
  idents.insert(Keyword::parse("node/size"), EntityId(kSize));
  idents.insert(Keyword::parse("node/child"), EntityId(kChild));

  const EntityId tx = EntityId::tx_entity(1);
  std::vector<Datom> datoms;
  for (uint64_t i = 0; i < kNodes; ++i) {
    const EntityId e(kRoot + i);
    datoms.push_back(Datom{e, EntityId(kLabel), Value::Str("node " + std::to_string(i)), tx, true});
    datoms.push_back(Datom{e, EntityId(kSize), Value::Long(static_cast<int64_t>(i)), tx, true});
    if (i > 0) {
      const EntityId parent(kRoot + (i - 1) / 10);
      datoms.push_back(Datom{parent, EntityId(kChild), Value::Ref(e), tx, true});
    }
  }
  return tolvek_db::Db::from_current_snapshot(1, std::move(schema), std::move(idents),
                                              tolvek_core::KeywordInterner(), std::move(datoms));
}

void run_pull(benchmark::State& state, const Edn& pattern, uint64_t entities) {
  const tolvek_db::Db db = component_tree();
  // The first read builds the indexes; keep that out of the timing.
  if (!pull::pull_with(db, pattern, EntityId(kRoot), nullptr).ok()) {
    state.SkipWithError("pull failed");
    return;
  }
  for (auto _ : state) {
    auto r = pull::pull_with(db, pattern, EntityId(kRoot), nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entities));
}

void BM_PullComponentTreeWildcard(benchmark::State& state) {
  run_pull(state, Edn::Vector({Edn::Symbol("*")}), kNodes);
}
BENCHMARK(BM_PullComponentTreeWildcard)->Unit(benchmark::kMicrosecond);

void BM_PullComponentTreeRecursive(benchmark::State& state) {
  run_pull(
      state,
      Edn::Vector({Edn::keyword("node/label"), Edn::Map({{Edn::keyword("node/child"), Edn::Symbol("...")}})}),
      kNodes);
}
BENCHMARK(BM_PullComponentTreeRecursive)->Unit(benchmark::kMicrosecond);

void BM_PullOneEntity(benchmark::State& state) {
  run_pull(state, Edn::Vector({Edn::keyword("node/label"), Edn::keyword("node/size")}), 1);
}
BENCHMARK(BM_PullOneEntity);

}  // namespace
}  // namespace tolvek_query
