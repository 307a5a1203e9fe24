#include "store/postgres/pool.h"

#include <poll.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "runtime/async_blocking.h"
#include "runtime/async_semaphore.h"
#include "runtime/error.h"
#include "store/postgres/async_socket.h"

namespace tolvek_store {
namespace {

using tolvek_core::Err;
using tolvek_runtime::RuntimeError;

StoreError pool_error(std::string message) { return StoreError::Pool{std::move(message)}; }

// An idle connection is fit for reuse while libpq thinks it is and the
// server has sent nothing since its last statement ended. In this store's
// use (no LISTEN, no SET) anything readable on an idle connection is the
// server closing it (a restart, an administrator's termination) or the
// hang-up itself, so it is not reused.
bool still_usable(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd fd = {PQsocket(conn), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 0;
}

// The server's notices are not ours to print: libpq's default writes them
// to stderr. Nothing this store sends gives a notice worth reporting.
void ignore_notice(void*, const char*) {}

}  // namespace

tolvek_core::Result<std::shared_ptr<PgPool>, StoreError> PgPool::create(std::string_view conninfo,
                                                                        PgPoolOptions options,
                                                                        tolvek_runtime::Env env) {
  // libpq sets up its TLS library (OpenSSL) itself on the first connection
  // that needs it; nothing process-wide has to be installed here.
  TOLVEK_TRY(PgSettings settings, PgSettings::parse(conninfo, options.ca_bundle));
  const std::size_t max_size = options.max_size != 0 ? options.max_size : default_max_size();
  return std::make_shared<PgPool>(Private{}, std::move(settings), max_size, std::move(env));
}

std::size_t PgPool::default_max_size() { return 4 * std::max(1u, std::thread::hardware_concurrency()); }

PgPool::PgPool(Private, PgSettings settings, std::size_t max_size, tolvek_runtime::Env env)
    : settings_(std::move(settings)), max_size_(max_size), env_(std::move(env)), slots_(max_size) {}

PgPoolStats PgPool::stats() const {
  std::lock_guard lock(mu_);
  return {open_, peak_, opened_, idle_.size()};
}

asio::awaitable<tolvek_core::Result<PgPool::Connection, StoreError>> PgPool::async_get() {
  const std::shared_ptr<PgPool> self = shared_from_this();  // the pool outlives the wait
  // Free permits with nobody queued: taken at once, without a suspension.
  std::optional<tolvek_runtime::SemaphorePermit> slot = slots_.try_acquire();
  if (!slot) {
    // Waits in the slots' queue, in arrival order.
    auto got = co_await tolvek_runtime::async_acquire(slots_);
    if (!got.ok()) co_return Err{pool_error(std::string(tolvek_runtime::message(got.error())))};
    slot.emplace(std::move(got).value());
  }
  if (auto idle = reuse_idle(*slot)) co_return std::move(*idle);
  auto conn = co_await async_connect();
  if (!conn.ok()) co_return Err{std::move(conn).error()};
  co_return adopt(std::move(conn).value(), std::move(*slot));
}

std::optional<PgPool::Connection> PgPool::reuse_idle(tolvek_runtime::SemaphorePermit& slot) {
  // Holding a slot means this caller may have one connection: an idle one
  // if any is fit, else a new one (the slot count bounds what is open).
  while (PgConnHandle conn = take_idle()) {
    if (still_usable(conn.get())) return Connection(shared_from_this(), std::move(conn), std::move(slot));
    conn.reset();
    note_closed();
  }
  return std::nullopt;
}

PgPool::Connection PgPool::adopt(PgConnHandle conn, tolvek_runtime::SemaphorePermit slot) {
  {
    std::lock_guard lock(mu_);
    ++opened_;
    peak_ = std::max(peak_, ++open_);
  }
  return Connection(shared_from_this(), std::move(conn), std::move(slot));
}

StoreError PgPool::cancelled_error() {
  return pool_error(std::string(tolvek_runtime::message(RuntimeError::kCancelled)));
}

StoreError PgPool::connect_failed(PGconn* conn) const {
  return pool_error(pg_message(PQerrorMessage(conn), settings_.password()));
}

tolvek_core::Result<PgConnHandle, StoreError> PgPool::start_connect() const {
  // libpq's asynchronous connect, so that cancelling ends the attempt even
  // when the server never answers (there is no time-out of our own).
  PgConnHandle conn(PQconnectStartParams(settings_.keywords(), settings_.values(), /*expand_dbname=*/0));
  if (!conn) return Err{pool_error("out of memory")};
  if (PQstatus(conn.get()) == CONNECTION_BAD) return Err{connect_failed(conn.get())};
  return conn;
}

tolvek_core::Result<void, StoreError> PgPool::finish_connect(PGconn* conn) const {
  PQsetNoticeProcessor(conn, &ignore_notice, nullptr);
  // Statements are sent without blocking: what the socket cannot take at
  // once waits for it to become writable (see PgSelect).
  if (PQsetnonblocking(conn, 1) != 0) return Err{connect_failed(conn)};
  return {};
}

asio::awaitable<tolvek_core::Result<PgConnHandle, StoreError>> PgPool::async_connect() const {
  // PQconnectStartParams resolves the host name, which blocks: it runs on
  // the blocking pool. A start whose caller has gone ends there, and its
  // connection is closed there.
  // Named, not passed as temporaries: GCC 12 destroys a lambda given to a
  // coroutine within a co_await expression twice.
  auto start = [self = shared_from_this()] { return self->start_connect(); };
  auto started = co_await tolvek_runtime::run_blocking(std::move(start));
  if (!started.ok()) co_return Err{std::move(started).error()};
  PgConnHandle conn = std::move(started).value();

  PostgresPollingStatusType state = PGRES_POLLING_WRITING;  // libpq's documented start state
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) co_return Err{connect_failed(conn.get())};
    const SocketWait waited =
        co_await async_wait_socket(PQsocket(conn.get()), state != PGRES_POLLING_READING);
    switch (waited.outcome) {
      case SocketWait::Outcome::kReady:
        break;
      case SocketWait::Outcome::kCancelled:
        co_return Err{cancelled_error()};
      case SocketWait::Outcome::kFailed:
        co_return Err{pool_error("waiting for the server failed: " + waited.failure)};
    }
    state = PQconnectPoll(conn.get());
  }
  if (auto done = finish_connect(conn.get()); !done.ok()) co_return Err{std::move(done).error()};
  co_return std::move(conn);
}

PgConnHandle PgPool::take_idle() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  PgConnHandle conn = std::move(idle_.back());
  idle_.pop_back();
  return conn;
}

void PgPool::put_back(PgConnHandle conn, bool reusable) {
  if (reusable) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
    return;
  }
  conn.reset();  // PQfinish outside the lock
  note_closed();
}

void PgPool::note_closed() {
  std::lock_guard lock(mu_);
  --open_;
}

PgConnection& PgConnection::operator=(PgConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    slot_ = std::move(other.slot_);
    discard_ = other.discard_;
  }
  return *this;
}

void PgConnection::release() {
  if (!conn_) return;
  // Reusable only between statements: connected, no transaction or
  // statement left open, nothing unread.
  const bool reusable =
      !discard_ && PQstatus(conn_.get()) == CONNECTION_OK && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
  // The connection is idle before its slot is freed, so the next waiter
  // finds it instead of opening another.
  pool_->put_back(std::move(conn_), reusable);
  slot_.release();
  pool_.reset();
}

}  // namespace tolvek_store
