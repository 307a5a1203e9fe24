// Sealing the forms of one transaction: entity maps and :db/add forms of
// which some values are protected, against the same forms on a schema
// without protection (the pass-through path).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/keyword.h"
#include "core/schema.h"
#include "db/class_keys.h"
#include "db/database.h"
#include "peer/seal.h"

namespace {

using tolvek_core::EntityId;
using tolvek_edn::Edn;
using tolvek_edn::EdnPair;

// Times seal_forms on one fixed batch of forms, once with a Db that protects two attributes and
// once with one that protects none. The Db, the keys and the forms are built before the timed
// loop, so only sealing is measured. These ids tie the fixtures together: the idents map the
// keywords used in the forms to them, the schema types and protects them, and kClass names both
// the protection class and its entry in the key set.
constexpr uint64_t kSsn = 200;   // string, protected
constexpr uint64_t kAge = 201;   // long, protected
constexpr uint64_t kName = 202;  // string
constexpr uint64_t kClass = 300;

tolvek_db::Db make_db(bool protect) {
  tolvek_core::Schema schema;
  for (auto [id, type] :
       {std::pair{kSsn, tolvek_core::ValueType::Str}, std::pair{kAge, tolvek_core::ValueType::Long},
        std::pair{kName, tolvek_core::ValueType::Str}}) {
    tolvek_core::Attribute a;
    a.id = EntityId(id);
    a.value_type = type;
    schema.insert(a);
  }
  if (protect) {
    tolvek_core::ProtectionClass c;
    c.id = EntityId(kClass);
    c.key_id = "pii";
    // The same epoch under which make_keys() files the key for kClass; change both together.
    c.current_epoch = 1;
    schema.insert_class(c);
    schema.set_protection(EntityId(kSsn), tolvek_core::ProtectionTimeline{{{1, EntityId(kClass)}}});
    schema.set_protection(EntityId(kAge), tolvek_core::ProtectionTimeline{{{1, EntityId(kClass)}}});
  }
  tolvek_db::Idents idents;
  idents.insert(tolvek_core::Keyword::parse("person/ssn"), EntityId(kSsn));
  idents.insert(tolvek_core::Keyword::parse("person/age"), EntityId(kAge));
  idents.insert(tolvek_core::Keyword::parse("person/name"), EntityId(kName));
  // The two empty arguments are the interner and the datoms, so the Db holds a schema and idents
  // but no data.
  return tolvek_db::Db::from_current_snapshot(1, std::move(schema), std::move(idents), {}, {});
}

tolvek_db::ClassKeys make_keys() {
  tolvek_db::ClassKeys keys;
  keys.insert(
      EntityId(kClass), 1,
      tolvek_crypt::share(tolvek_crypt::SecretKey::from_bytes(std::vector<std::uint8_t>(32, 0x42)).value()));
  return keys;
}

// Per entity: one map {:db/id, :person/age, :person/name, :person/ssn} and
// one [:db/add tempid :person/name ...] form.
std::vector<Edn> make_forms(int64_t entities) {
  std::vector<Edn> forms;
  // For i = 61 the map holds tempid "p61", age 21 and ssn "000-00-1061"; ages cycle through 20 to
  // 79.
  for (int64_t i = 0; i < entities; ++i) {
    const std::string tempid = "p" + std::to_string(i);
    forms.push_back(Edn::Map(std::vector<EdnPair>{
        {Edn::keyword("db/id"), Edn::Str(tempid)},
        {Edn::keyword("person/age"), Edn::Long(20 + i % 60)},
        {Edn::keyword("person/name"), Edn::Str("name " + std::to_string(i))},
        {Edn::keyword("person/ssn"), Edn::Str("000-00-" + std::to_string(1000 + i))},
    }));
    // Names the same tempid as the map but sets only the unprotected name, so even the protected
    // run has one form per entity without a protected value.
    forms.push_back(Edn::Vector({Edn::keyword("db/add"), Edn::Str(tempid), Edn::keyword("person/name"),
                                 Edn::Str("alias " + std::to_string(i))}));
  }
  return forms;
}

void run(benchmark::State& state, bool protect) {
  const tolvek_db::Db db = make_db(protect);
  const tolvek_db::ClassKeys keys = make_keys();
  const std::vector<Edn> forms = make_forms(state.range(0));
  for (auto _ : state) {
    auto sealed = tolvek_peer::seal::seal_forms(db, keys, forms);
    if (!sealed.ok()) state.SkipWithError("sealing failed");
    benchmark::DoNotOptimize(sealed);
  }
  // Items are forms, not entities: the argument 1000 makes 2000 forms per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(forms.size()));
}

void BM_SealForms(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_SealForms)->Arg(1000);

void BM_SealFormsUnprotected(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_SealFormsUnprotected)->Arg(1000);

}  // namespace
