/*
 * Applies transactions to a database value held under mu_, keeps a report of each, and wakes the
 * subscribers, which each walk the report list with an index of their own. Both Transact calls and
 * direct callers go through transact(), which plans, applies and records under one lock, then
 * wakes and publishes after releasing it. Publication works on a copy of the database, so slow
 * storage does not block readers or transactions from using the state. Where both mutexes are
 * needed, publish_mu_ is taken before mu_. The handlers capture this object, so it must outlive
 * the server that runs them.
 */
#include "tests/support/toy_transactor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "db/bootstrap.h"
#include "protocol/codec.h"
#include "protocol/tolvek.pb.h"
#include "tests/support/messages.h"
#include "tests/support/payload_writer.h"
#include "tests/support/scripted_server.h"

namespace tolvek_test {

namespace {

int64_t system_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The built-in attributes are installed before any transaction, because the first one already
// needs idents such as :db/ident and :db/valueType to define its own.
tolvek_db::Db empty_db() {
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
  tolvek_db::bootstrap::install(schema, idents);
  return tolvek_db::Db(schema).with_naming(idents, tolvek_core::KeywordInterner());
}

}  // namespace

ToyTransactor::ToyTransactor(ToyConfig config) : config_(std::move(config)), db_(empty_db()) {
  if (!config_.clock) config_.clock = system_millis;
  // The data directory wins when both places are configured, and storage_info tests them in the
  // same order, so the catalog names the store that is written to.
  if (config_.data_dir) {
    sink_ = filesystem_sink(*config_.data_dir / "store");
  } else if (config_.postgres) {
    std::string why;
    sink_ = postgres_sink(*config_.postgres, &why);
    if (!sink_) {
      std::fprintf(stderr, "toy transactor: cannot open PostgreSQL storage: %s\n", why.c_str());
      std::abort();
    }
  }
  if (sink_ && config_.publish_each_transaction) publish();
}

ToyTransactor::~ToyTransactor() = default;

std::map<std::string, Handler> ToyTransactor::handlers() {
  return {
      {paths::kGetStorageInfo, [this](Call& c) { storage_info(c); }},
      {paths::kSubscribe, [this](Call& c) { subscribe(c); }},
      {paths::kSync, [this](Call& c) { sync(c); }},
      {paths::kTransact, [this](Call& c) { transact_call(c); }},
  };
}

tolvek_db::Db ToyTransactor::db() const {
  std::lock_guard lk(mu_);
  return db_;
}

uint64_t ToyTransactor::basis() const {
  std::lock_guard lk(mu_);
  return db_.basis_t();
}

uint64_t ToyTransactor::index_basis() const {
  std::lock_guard lk(mu_);
  return index_basis_;
}

std::vector<ToyReport> ToyTransactor::reports() const {
  std::lock_guard lk(mu_);
  return reports_;
}

std::string ToyTransactor::schema_payload() const {
  std::lock_guard lk(mu_);
  // The member function hides the free function of the same name, so the call has to be qualified.
  return tolvek_test::schema_payload(db_.schema(), db_.idents());
}

tolvek_core::Result<ToyTxResult, std::string> ToyTransactor::transact(const tolvek_edn::Edn& forms) {
  ToyTxResult result;
  {
    // The lock is held from choosing t to storing the result, so concurrent callers get successive
    // values of t and each plans against the outcome of the one before.
    std::lock_guard lk(mu_);
    const uint64_t t = db_.basis_t() + 1;
    // If the clock returns 90 after an instant of 100, this transaction gets 100 again; equal
    // instants are allowed.
    const int64_t instant = std::max(config_.clock(), last_instant_);
    // Planning interns keywords into this copy, so a refused transaction leaves the database's own
    // interner unchanged.
    tolvek_core::KeywordInterner interner = db_.interner();
    auto planned = plan_transaction(db_, interner, counters_, forms, t, instant);
    if (!planned.ok()) return tolvek_core::Err(planned.error());
    tolvek_db::Db db = db_;
    // A larger interner means that planning met new keywords. The database has to take it over
    // before the datoms are applied, since their values refer to it.
    if (interner.base_size() > db.interner().base_size())
      db = std::move(db).with_naming(db.idents(), interner);
    // The payload is encoded first because the datoms are moved into the database on the next
    // step.
    result.datoms = datoms_payload(planned->datoms, interner);
    db_ = db.with_transaction_at(t, instant, std::move(planned->datoms));
    last_instant_ = instant;
    reports_.push_back(ToyReport{t, instant, result.datoms});
    result.basis_before = t - 1;
    result.basis_t = t;
    result.instant = instant;
    result.tempids = std::move(planned->tempids);
  }
  // wake_all takes mu_ itself, and the mutex is not recursive, so this has to come after the block
  // above.
  wake_all();
  if (sink_ && config_.publish_each_transaction) publish();
  return result;
}

std::optional<std::string> ToyTransactor::publish() {
  if (!sink_) return "no storage configured";
  // Taken before the copy of the database is made. Otherwise a publisher holding an older copy
  // could write after a newer one and put the stored snapshot back.
  std::lock_guard publishing(publish_mu_);
  const tolvek_db::Db db = this->db();
  if (auto err = publish_snapshot(*sink_, config_.database, db, config_.layout)) return err;
  {
    std::lock_guard lk(mu_);
    index_basis_ = std::max(index_basis_, db.basis_t());
  }
  wake_all();
  return std::nullopt;
}

// The callbacks are copied under the lock and run without it, because a woken subscriber needs mu_
// to look for new reports.
void ToyTransactor::wake_all() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, w] : wakers_) wake.push_back(w);
  }
  for (auto& w : wake) w();
}

void ToyTransactor::subscribe(Call& call) {
  tolvek::v1::SubscribeRequest req;
  req.ParseFromString(call.request());
  uint64_t id;
  std::string handshake;
  size_t next = 0;  // the next report to send
  uint64_t sent_index_basis;
  {
    // The waker is registered and the starting point read under one lock, so no report can slip in
    // between. With reports 1 and 2 and a requested basis of 1, next becomes 1 and report 2 is the
    // first to be sent.
    std::lock_guard lk(mu_);
    id = next_waker_++;
    wakers_.emplace(id, call.waker());
    handshake =
        msg::handshake(db_.basis_t(), index_basis_, tolvek_test::schema_payload(db_.schema(), db_.idents()),
                       config_.heartbeat_interval_ms);
    while (next < reports_.size() && reports_[next].t <= req.basis_t()) ++next;
    sent_index_basis = index_basis_;
  }
  // Without heartbeats the wait still needs a limit; after an hour of silence the loop just starts
  // another wait.
  const auto interval = config_.heartbeat_interval_ms
                            ? std::chrono::milliseconds(config_.heartbeat_interval_ms)
                            : std::chrono::milliseconds(3'600'000);
  bool open = call.write(handshake);
  while (open && !call.cancelled()) {
    std::vector<std::string> out;
    // The predicate also collects the messages: it moves next and sent_index_basis forward as it
    // fills out, so each report is taken once. Several publications between two checks give a
    // single index-basis item with the latest value, placed after the reports.
    call.wait_until(
        [&] {
          std::lock_guard lk(mu_);
          for (; next < reports_.size(); ++next)
            out.push_back(msg::tx_report(reports_[next].t, reports_[next].instant, reports_[next].datoms));
          if (index_basis_ != sent_index_basis) {
            sent_index_basis = index_basis_;
            out.push_back(msg::index_basis(index_basis_));
          }
          return !out.empty();
        },
        interval);
    // Nothing collected means that the interval ran out or the call was cancelled, and only the
    // first deserves a heartbeat.
    if (out.empty() && config_.heartbeat_interval_ms && !call.cancelled())
      out.push_back(msg::heartbeat(basis()));
    for (const auto& m : out) {
      if (!(open = call.write(m))) break;
    }
  }
  std::lock_guard lk(mu_);
  wakers_.erase(id);
}

void ToyTransactor::sync(Call& call) { call.write(msg::sync_response(basis())); }

void ToyTransactor::transact_call(Call& call) {
  tolvek::v1::TransactRequest req;
  if (!req.ParseFromString(call.request())) {
    call.finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad request"));
    return;
  }
  auto forms = tolvek_protocol::decode_edn(tolvek_protocol::payload_bytes(req.tx_data()));
  if (!forms.ok()) {
    call.finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, forms.error().display()));
    return;
  }
  auto result = transact(*forms);
  if (!result.ok()) {
    call.finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, result.error()));
    return;
  }
  std::vector<tolvek_edn::EdnPair> tempids;
  for (const auto& [tempid, entity] : result->tempids)
    tempids.emplace_back(tolvek_edn::Edn::Str(tempid),
                         tolvek_edn::Edn::Long(static_cast<int64_t>(entity.raw())));
  call.write(msg::transact_response(result->basis_before, result->basis_t, result->instant,
                                    edn_payload(tolvek_edn::Edn::Map(std::move(tempids))), result->datoms));
}

void ToyTransactor::storage_info(Call& call) {
  const uint64_t b = basis();
  if (config_.data_dir) {
    call.write(msg::storage_filesystem(config_.data_dir->string(), b));
  } else if (config_.postgres) {
    call.write(msg::storage_postgres(*config_.postgres, b));
  } else {
    call.write(msg::storage_absent(b));
  }
}

}  // namespace tolvek_test
