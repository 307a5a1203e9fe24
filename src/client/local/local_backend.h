// LocalDbBackend: the database backend of a local peer. It answers query,
// pull, datoms and stats in process over one immutable database value, the
// snapshot its peer handed it; the Current view answers from that snapshot
// whatever the connection applies later. Nothing touches the network or
// storage: the only thing asked of the connection is its hydrator.
//
// Query inputs: walking the parsed :in list, a database source binds the
// view's database value (a second one fails with Arity "the local fluent
// API binds a single database source"), every other binding takes the next
// caller input (none left: Arity "query needs more arguments"); inputs left
// over are ignored. A fuel of 0 is a budget of 0; only no fuel is no limit.
//
// Datoms: the components are read by the index's roles (EAVT: E A V, AEVT:
// A E V, AVET: A V E, VAET: V A E); E through resolve_eid, A as an ident
// ("unknown attribute {}") or any entity designator, V through the boundary
// conversion ("bad value {}"), widened to the attribute's type when the
// attribute came first. More than three components fail before any scan
// ("at most three components"). Values of protected attributes are stored
// sealed, so such a value is never sought by key: the scan covers the
// components before it and compares the value (and what follows it) after
// the hydrator has opened the datom. Hidden datoms are skipped and do not
// count against the limit; a locked one fails the call with
// ProtectionClassLocked, one that cannot be opened with Type.
//
// Each read evaluates synchronously in the calling coroutine (CPU work on
// its worker; a deeply nested rule evaluation still moves to the query
// engine's deep-stack helper). Before it, it awaits what the evaluation
// would otherwise wait for with the thread held: the resolved value's
// indexes, for query and stats its statistics (Db::async_build_indexes,
// Db::async_build_stats), and the hydrator, through the source's awaitable
// form. The hydrator is asked for only once the call's arguments have been
// parsed, bound and resolved: a read refused on them never builds it. So a
// first read of a fresh value builds the indexes on its worker, and
// concurrent first readers wait for that build without a thread, leaving the
// other workers free. Nothing cancels the evaluation
// but the query's stop flag (backend.h), which the engine checks wherever
// it charges fuel: a stopped query fails with the query error "query
// cancelled".
//
// Ownership: holds its snapshot and a shared hydrator source. Thread
// safety: immutable; any number of calls at once. Each call works on its own
// copy of the snapshot (copies share indexes and statistics).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/backend.h"
#include "client/local/hydrator_source.h"
#include "db/database.h"

namespace tolvek_client {

class LocalDbBackend final : public DbBackend {
 public:
  LocalDbBackend(tolvek_db::Db db, std::string db_name, std::shared_ptr<const local::HydratorSource> conn)
      : db_(std::move(db)), db_name_(std::move(db_name)), conn_(std::move(conn)) {}

  std::string_view db_name() const override { return db_name_; }

  // The database value of `view`, always taken from the snapshot itself.
  tolvek_db::Db resolve(ClientView view) const;

  asio::awaitable<ClientResult<QueryResult>> async_query(ClientView view, tolvek_edn::Edn query,
                                                         std::vector<tolvek_edn::Edn> inputs,
                                                         std::optional<uint64_t> fuel,
                                                         const std::atomic<bool>* stop) const override;
  // A table of rows for the results query::render_table makes one of.
  asio::awaitable<ClientResult<tolvek_query::ResultTable>> async_query_table(
      ClientView view, tolvek_edn::Edn query, std::vector<tolvek_edn::Edn> inputs,
      std::optional<uint64_t> fuel, const std::atomic<bool>* stop) const override;
  asio::awaitable<ClientResult<tolvek_edn::Edn>> async_pull(ClientView view, tolvek_edn::Edn pattern,
                                                            tolvek_edn::Edn entity) const override;
  asio::awaitable<ClientResult<std::vector<DatomRow>>> async_datoms(ClientView view, uint8_t index,
                                                                    std::vector<tolvek_edn::Edn> components,
                                                                    uint64_t limit) const override;
  asio::awaitable<ClientResult<DbStats>> async_stats(ClientView view) const override;

  const tolvek_db::Db& snapshot() const { return db_; }

 private:
  asio::awaitable<ClientResult<local::SharedHydrator>> async_hydrator() const;
  // Parses and binds a query, then awaits its hydrator and statistics.
  struct PreparedQuery;
  asio::awaitable<ClientResult<PreparedQuery>> async_prepare_query(ClientView view, tolvek_edn::Edn query,
                                                                   std::vector<tolvek_edn::Edn> inputs,
                                                                   std::optional<uint64_t> fuel,
                                                                   const std::atomic<bool>* stop) const;

  tolvek_db::Db db_;
  std::string db_name_;
  std::shared_ptr<const local::HydratorSource> conn_;
};

}  // namespace tolvek_client
