// ToyTransactor: a small working transactor for tests: it really applies
// transactions (toy_forms.h) to a database value, assigns basis t and
// instants, streams every transaction report to its subscribers, and
// publishes its current state as a storage snapshot (snapshot_writer.h) in
// a store directory or a PostgreSQL database, whose location its catalog
// answers, so that a local peer can discover and load it.
//
// It serves through handlers() (Catalog GetStorageInfo, Transactor
// Subscribe, Sync and Transact), which a ScriptedServer takes as fallbacks,
// so faults can still be scripted in front of it:
//
//   ToyTransactor toy(config);
//   ScriptedServer server({}, toy.handlers());  // destroyed before `toy`
//
// Subscribe sends a handshake (basis, index basis, the schema payload,
// the heartbeat interval), every report after the requested basis, then
// live reports, an index-basis item after each publish, and a heartbeat
// after every interval of silence (when the interval is not 0). Transact
// answers INVALID_ARGUMENT with the reason when the forms are refused.
//
// Thread safety: every operation may be called from any thread; one mutex
// guards the state and is never held while a call writes to the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "edn/edn.h"
#include "tests/support/snapshot_writer.h"
#include "tests/support/test_server.h"
#include "tests/support/toy_forms.h"

namespace tolvek_test {

struct ToyConfig {
  std::string database = "db";
  // Where snapshots are published: the store at <data_dir>/store, or a
  // PostgreSQL database; neither: nothing is published and the catalog
  // answers without storage.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> postgres;
  SnapshotLayout layout;
  // Publish after every transaction (else only on publish()).
  bool publish_each_transaction = true;
  uint64_t heartbeat_interval_ms = 0;
  // Milliseconds since the epoch for transaction instants (default: the
  // system clock). Instants never go backwards.
  std::function<int64_t()> clock;
};

struct ToyReport {
  uint64_t t = 0;
  int64_t instant = 0;
  std::string datoms;  // the datoms payload
};

struct ToyTxResult {
  uint64_t basis_before = 0;
  uint64_t basis_t = 0;
  int64_t instant = 0;
  std::map<std::string, tolvek_core::EntityId> tempids;
  std::string datoms;  // the datoms payload
};

class ToyTransactor {
 public:
  // Opens the storage sink (a failure aborts: a test-setup error) and
  // publishes the empty database when publishing each transaction.
  explicit ToyTransactor(ToyConfig config);
  ~ToyTransactor();

  std::map<std::string, Handler> handlers();

  // Applies one transaction as Transact does; the reason when refused.
  tolvek_core::Result<ToyTxResult, std::string> transact(const tolvek_edn::Edn& forms);
  // Publishes the current state; the failure's reason, or none.
  std::optional<std::string> publish();

  tolvek_db::Db db() const;
  uint64_t basis() const;
  uint64_t index_basis() const;
  std::vector<ToyReport> reports() const;
  // The schema payload a handshake carries now.
  std::string schema_payload() const;

 private:
  void subscribe(Call& call);
  void sync(Call& call);
  void transact_call(Call& call);
  void storage_info(Call& call);
  void wake_all();

  ToyConfig config_;
  std::unique_ptr<SnapshotSink> sink_;
  mutable std::mutex mu_;
  tolvek_db::Db db_;
  EntityCounters counters_;
  int64_t last_instant_ = 0;
  uint64_t index_basis_ = 0;
  std::vector<ToyReport> reports_;
  std::map<uint64_t, std::function<void()>> wakers_;
  uint64_t next_waker_ = 0;
  std::mutex publish_mu_;  // one publication at a time, outside mu_
};

}  // namespace tolvek_test
