/*
 * Builds database values and derives new ones from them. A value combines a log of datoms with
 * shared const tables (schema, idents, interner, instants) and two cells, for indexes and
 * statistics, that start empty. Copies share the tables and cells, so the derivations here swap in
 * a new pointer instead of changing what the old one points to, and take fresh cells when the
 * built contents would no longer fit.
 */
#include "db/database.h"

#include <iterator>
#include <utility>

#include "db/bootstrap.h"
#include "db/db_cells.h"
#include "db/tx_instants.h"

namespace tolvek_db {

namespace {

// The entities whose attribute records installing the built-ins can touch, so with_naming needs to
// compare only these.
std::vector<tolvek_core::EntityId> bootstrap_ids() {
  std::vector<tolvek_core::EntityId> ids;
  for (const auto& b : bootstrap::attributes()) ids.push_back(b.attribute.id);
  return ids;
}

}  // namespace

using tolvek_core::Datom;
using tolvek_core::DatomRef;
using tolvek_core::KeywordInterner;
using tolvek_core::Schema;

Db::Db()
    : schema_(std::make_shared<const Schema>()),
      idents_(std::make_shared<const Idents>()),
      interner_(std::make_shared<const KeywordInterner>()),
      instants_(std::make_shared<const TxInstants>()),
      indexes_(std::make_shared<IndexCell>()),
      stats_(std::make_shared<StatsCell>()) {}

// Only the schema receives the built-ins here; their keywords are not entered into the idents
// table.
Db::Db(Schema schema) : Db() {
  bootstrap::install_schema(schema);
  schema_ = std::make_shared<const Schema>(std::move(schema));
}

Db Db::from_current_snapshot(uint64_t basis_t, Schema schema, Idents idents, KeywordInterner interner,
                             std::vector<Datom> datoms) {
  std::vector<DatomRef> refs;
  refs.reserve(datoms.size());
  for (Datom& d : datoms) refs.push_back(std::make_shared<const Datom>(std::move(d)));
  datoms = {};
  return from_current_snapshot_shared(basis_t, std::move(schema), std::move(idents), std::move(interner),
                                      std::move(refs));
}

Db Db::from_current_snapshot_shared(uint64_t basis_t, Schema schema, Idents idents, KeywordInterner interner,
                                    std::vector<DatomRef> datoms) {
  bootstrap::install(schema, idents);
  Db out;
  out.basis_t_ = basis_t;
  out.schema_ = std::make_shared<const Schema>(std::move(schema));
  // The instants must be read before the next statement moves the references into the log;
  // afterwards the vector would hold only nulls.
  out.instants_ = std::make_shared<const TxInstants>(TxInstants::from_snapshot(datoms));
  // Moved into the log: no reference count is touched per datom.
  out.recorded_ =
      DatomLog().append(std::make_move_iterator(datoms.begin()), std::make_move_iterator(datoms.end()));
  out.idents_ = std::make_shared<const Idents>(std::move(idents));
  out.interner_ = std::make_shared<const KeywordInterner>(std::move(interner));
  return out;
}

Db Db::with_naming(Idents idents, KeywordInterner interner) && {
  Schema next = *schema_;
  bootstrap::install(next, idents);
  // Built cells stay, as long as re-installing the built-ins leaves what they
  // were built from alone: a value made without the built-ins (Db()) whose
  // log holds :db/txInstant datoms would otherwise keep an AVET without them.
  const bool changed = index_inputs_changed(*schema_, next, bootstrap_ids());
  // The old schema is replaced only after the comparison above, which still reads it.
  schema_ = std::make_shared<const Schema>(std::move(next));
  if (changed) {
    // New cells, not emptied ones: copies of this value may still share the old cells, whose
    // contents remain right for them.
    indexes_ = std::make_shared<IndexCell>();
    stats_ = std::make_shared<StatsCell>();
  }
  idents_ = std::make_shared<const Idents>(std::move(idents));
  interner_ = std::make_shared<const KeywordInterner>(std::move(interner));
  return std::move(*this);
}

Db Db::with_view(DbView view) const {
  Db out = *this;
  if (view == view_) return out;
  out.view_ = view;
  // Two different views can have the same effective view at this basis; the copy then goes on
  // sharing the cells, including anything built in them later.
  if (effective_view(view, basis_t_) != effective_view(view_, basis_t_)) {
    out.indexes_ = std::make_shared<IndexCell>();
    out.stats_ = std::make_shared<StatsCell>();
  }
  return out;
}

// The instant is mapped to a basis through this value's own instants table, and the basis form of
// the view does the rest.
Db Db::as_of_instant(int64_t instant) const { return as_of(instants_->basis_at(instant)); }
Db Db::since_instant(int64_t instant) const { return since(instants_->basis_at(instant)); }

// get() returns null on an empty cell and does not build, so these checks, and debug() through
// them, never start index or statistics work.
bool Db::indexes_built() const { return indexes_->get() != nullptr; }
bool Db::stats_built() const { return stats_->get() != nullptr; }

std::string Db::debug() const {
  std::string out =
      "Db { basis_t: " + std::to_string(basis_t_) + ", schema: " + schema_->debug() + ", recorded: [";
  bool first = true;
  for (const DatomRef& d : recorded_) {
    if (!first) out += ", ";
    first = false;
    out += d->debug();
  }
  out += "], idents: " + idents_->debug() + ", interner: " + interner_->debug() + ", view: " + view_.debug() +
         ", instants: " + instants_->debug() + ", indexes: OnceCell(" +
         (indexes_built() ? ".." : "<uninit>") + "), stats: OnceCell(" + (stats_built() ? ".." : "<uninit>") +
         ") }";
  return out;
}

}  // namespace tolvek_db
