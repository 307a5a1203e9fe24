// Db: the immutable in-memory database value of a local peer, restricted to
// a point-in-time view (current, as of t, since t, or full history).
//
// A value holds its log of datoms (snapshot datoms first, then each applied
// transaction's datoms), schema, idents, keyword interner, basis t and
// transaction-instant table. The four indexes and the planner statistics of
// its view are derived from the log on first use, once, and kept in
// one-time cells that copies share, and that views share whenever their
// effective views are equal (db_view.h). Nothing ever changes a value:
// operations that "change" one return a new value sharing all unchanged
// parts, and readers holding an older value never see later transactions.
//
// Db names its index, statistics and instant types without defining them:
// include db/indexes.h to scan, db/planner_stats.h to read statistics and
// db/tx_instants.h to read the instant table.
//
// Ownership: a Db is a handle; the log, instants, idents, interner and cells
// are reference counted and freed with their last holder, and so is the
// schema: values share it until a transaction or new naming tables change
// it, so a transaction that leaves the schema alone does not copy it. Index
// maps and scans returned by a value stay valid after the value itself is
// gone.
//
// Thread safety: any number of threads may read, copy and derive from one
// value at once. The first reader of an empty cell builds it while others
// wait; no lock is held while a caller reads. The reads below wait by
// blocking the thread: a coroutine on the runtime's workers first awaits
// async_build_indexes or async_build_stats (whatever its reads need), which
// wait without a thread, and only then reads.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/datom.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/datom_log.h"
#include "db/db_view.h"
#include "db/idents.h"
#include "db/index_fwd.h"

namespace tolvek_db {

class IndexCell;
class StatsCell;
class TxInstants;
struct PlannerStats;
struct ViewStats;

// The three counts a client reports for a view: datoms of its EAVT index,
// distinct entities and distinct attributes among them.
struct DbCounts {
  uint64_t datoms = 0;
  uint64_t entities = 0;
  uint64_t attributes = 0;
  friend bool operator==(const DbCounts&, const DbCounts&) = default;
};

class Db {
 public:
  // The entries of one index under a key prefix, in key order: each has the
  // key and the shared datom. Holds the index version, so it outlives the Db.
  using Scan = IndexScan;

  // The empty value: basis 0, an empty schema (not even the built-in
  // attributes), empty log and idents, a new interner, the current view.
  Db();

  // The empty value with `schema` plus the built-in attributes. Idents stay
  // empty and the interner new until with_naming installs them.
  explicit Db(tolvek_core::Schema schema);

  // The value of a published snapshot: `datoms` is its current state at
  // basis_t, in the given order. Installs the built-in schema and idents.
  static Db from_current_snapshot(uint64_t basis_t, tolvek_core::Schema schema, Idents idents,
                                  tolvek_core::KeywordInterner interner,
                                  std::vector<tolvek_core::Datom> datoms);
  // The same from datoms already shared: each is kept as given, none copied
  // (a loader that decodes straight into them saves a copy of the state).
  static Db from_current_snapshot_shared(uint64_t basis_t, tolvek_core::Schema schema, Idents idents,
                                         tolvek_core::KeywordInterner interner,
                                         std::vector<tolvek_core::DatomRef> datoms);

  // The value with new naming tables (built-ins re-installed into the schema
  // and added to idents). Everything else, built indexes included, is kept.
  Db with_naming(Idents idents, tolvek_core::KeywordInterner interner) &&;

  Db(const Db&) = default;
  Db& operator=(const Db&) = default;
  Db(Db&&) noexcept = default;
  Db& operator=(Db&&) noexcept = default;

  // Views. A view replaces the value's view (views never stack) and keeps
  // the whole log and basis t. Cells are shared when the effective views are
  // equal, otherwise the view starts with empty ones.
  Db with_view(DbView view) const;
  Db as_of(uint64_t t) const { return with_view(DbView::AsOf(t)); }
  Db since(uint64_t t) const { return with_view(DbView::Since(t)); }
  Db history() const { return with_view(DbView::History()); }
  // The t of the greatest known transaction instant at or below `instant`
  // (milliseconds since the Unix epoch), 0 when none.
  Db as_of_instant(int64_t instant) const;
  Db since_instant(int64_t instant) const;

  // The value after one more transaction with basis t, instant `instant`
  // (used unless the datoms assert the transaction's own instant) and its
  // datoms in the transactor's order. Meant for current values; applied to
  // another view the result is still correct but its indexes are rebuilt.
  Db with_transaction_at(uint64_t t, int64_t instant, std::vector<tolvek_core::Datom> datoms) const;

  // Index reads (built on first use).
  const Indexes& indexes() const;
  // Entries of index number `index` whose key starts with `prefix` (see
  // key_prefix); the empty prefix scans the whole index.
  Scan datoms_prefix(tolvek_core::Index index, std::string_view prefix) const;
  // The entity holding `v` for attribute `a`: one AVET probe when the
  // attribute is covered, else a walk of the attribute's AEVT entries.
  std::optional<tolvek_core::EntityId> lookup(tolvek_core::EntityId a, const tolvek_core::Value& v) const;
  // Values of the EAVT entries under entity ‖ attribute, in key order.
  std::vector<tolvek_core::Value> values(tolvek_core::EntityId e, tolvek_core::EntityId a) const;

  // Statistics of the view (computed on first use).
  const PlannerStats& planner_stats() const;
  DbCounts stats() const;

  // For a coroutine on the runtime's workers, before the reads above: fill
  // the index cell (async_build_indexes: for scans, lookups and values) or
  // both cells (async_build_stats: also for statistics and queries),
  // building here when a cell is empty, or suspended, holding no thread,
  // while another caller builds it. Afterwards those reads of this value
  // (and of its copies) never wait. A cancelled wait throws
  // operation_aborted; a build that fails throws what it threw (the cell
  // stays empty). The awaitable keeps its own handle on the value.
  asio::awaitable<void> async_build_indexes() const;
  asio::awaitable<void> async_build_stats() const;

  uint64_t basis_t() const { return basis_t_; }
  const tolvek_core::Schema& schema() const { return *schema_; }
  const DatomLog& recorded() const { return recorded_; }
  const Idents& idents() const { return *idents_; }
  const std::shared_ptr<const Idents>& shared_idents() const { return idents_; }
  const tolvek_core::KeywordInterner& interner() const { return *interner_; }
  const std::shared_ptr<const tolvek_core::KeywordInterner>& shared_interner() const { return interner_; }
  DbView view() const { return view_; }
  const TxInstants& instants() const { return *instants_; }

  // Whether the cells are filled, and whether two values share them.
  bool indexes_built() const;
  bool stats_built() const;
  bool shares_indexes_with(const Db& other) const { return indexes_ == other.indexes_; }
  bool shares_stats_with(const Db& other) const { return stats_ == other.stats_; }

  // Db { basis_t: 3, schema: .., recorded: [..], idents: .., interner: ..,
  // view: Current, instants: .., indexes: OnceCell(..), stats: OnceCell(..) }
  std::string debug() const;

 private:
  Db apply_transaction(uint64_t t, std::vector<tolvek_core::Datom> datoms) const;
  const ViewStats& view_stats() const;
  // What fills the two cells (the statistics read the built indexes).
  Indexes build_view_indexes() const;
  ViewStats build_view_stats() const;

  uint64_t basis_t_ = 0;
  std::shared_ptr<const tolvek_core::Schema> schema_;  // never null
  DatomLog recorded_;
  std::shared_ptr<const Idents> idents_;
  std::shared_ptr<const tolvek_core::KeywordInterner> interner_;
  DbView view_;
  std::shared_ptr<const TxInstants> instants_;  // never null
  std::shared_ptr<IndexCell> indexes_;
  std::shared_ptr<StatsCell> stats_;
};

}  // namespace tolvek_db
