// Transaction application: the value after one more transaction report.
#include <optional>
#include <utility>

#include "db/bootstrap.h"
#include "db/database.h"
#include "db/db_cells.h"
#include "db/schema_datoms.h"
#include "db/tx_instants.h"

namespace tolvek_db {

using tolvek_core::Datom;
using tolvek_core::DatomRef;
using tolvek_core::EntityId;
using tolvek_core::Value;

namespace {

// The instant the datoms give the transaction entity tx: the last asserted
// :db/txInstant, unless a later datom retracted that very instant.
std::optional<int64_t> own_instant(const std::vector<Datom>& datoms, EntityId tx) {
  std::optional<int64_t> instant;
  for (const Datom& d : datoms) {
    if (d.e != tx || d.a.raw() != builtin::TX_INSTANT || d.v.kind() != Value::Kind::Instant) continue;
    const int64_t m = d.v.as_instant();
    if (d.added) {
      instant = m;
    } else if (instant == m) {
      instant.reset();
    }
  }
  return instant;
}

// The entities whose attribute records a transaction's schema datoms may
// have changed.
std::vector<EntityId> schema_entities(const std::vector<Datom>& datoms) {
  std::vector<EntityId> out;
  for (const Datom& d : datoms)
    if (schemadatoms::is_schema_attribute(d.a)) out.push_back(d.e);
  return out;
}

}  // namespace

Db Db::with_transaction_at(uint64_t t, int64_t instant, std::vector<Datom> datoms) const {
  const EntityId tx = EntityId::tx_entity(t);
  std::optional<int64_t> found = own_instant(datoms, tx);
  if (!found) {
    datoms.reserve(datoms.size() + 1);
    datoms.push_back(Datom{tx, EntityId(builtin::TX_INSTANT), Value::Instant(instant), tx, true});
    found = instant;
  }
  Db out = apply_transaction(t, std::move(datoms));
  out.instants_ = std::make_shared<const TxInstants>(out.instants_->record(*found, t));
  return out;
}

Db Db::apply_transaction(uint64_t t, std::vector<Datom> datoms) const {
  Db out = *this;
  out.basis_t_ = t;
  const bool naming = schemadatoms::touches_naming(datoms);
  // A partition-0 schema datom sends the new value down the rebuild path, and
  // so does any change to what index contents depend on (coverage,
  // no_history) in any partition: derivation also defines attributes and
  // sets uniqueness on entities outside partition 0, and maintaining AVET
  // under the old coverage would then miss or keep an attribute's datoms.
  bool rebuild = schemadatoms::changes_schema(datoms);
  if (naming) {
    Idents idents = *idents_;
    tolvek_core::Schema schema = *schema_;
    schemadatoms::derive(schema, idents, *interner_, t, datoms);
    out.idents_ = std::make_shared<const Idents>(std::move(idents));
    rebuild = rebuild || index_inputs_changed(*schema_, schema, schema_entities(datoms));
    out.schema_ = std::make_shared<const tolvek_core::Schema>(std::move(schema));
  }
  std::vector<DatomRef> refs;
  refs.reserve(datoms.size());
  for (Datom& d : datoms) refs.push_back(std::make_shared<const Datom>(std::move(d)));
  out.recorded_ = recorded_.append(refs.begin(), refs.end());
  out.indexes_ = std::make_shared<IndexCell>();
  out.stats_ = std::make_shared<StatsCell>();

  // Incremental maintenance extends current-state maps only: both the old and
  // the new value must show the current state.
  const bool current = effective_view(view_, basis_t_) == DbView::Current() &&
                       effective_view(out.view_, out.basis_t_) == DbView::Current();
  const Indexes* before = indexes_->get();
  if (rebuild || !current || before == nullptr) return out;
  // The new cell is this function's alone so far: filling it never waits.
  out.indexes_->set(apply_datoms(*before, refs, *schema_));
  const Indexes& after = *out.indexes_->get();
  // Statistics follow the same way when the previous ones keep their counts.
  const ViewStats* prev = stats_->get();
  if (prev != nullptr && prev->has_counts)
    out.stats_->set(derive_stats(*prev, *before, after, refs, *out.schema_, naming));
  return out;
}

}  // namespace tolvek_db
