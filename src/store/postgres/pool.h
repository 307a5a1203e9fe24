// PgPool: a pool of libpq connections to one PostgreSQL database.
//
// `async_get` hands out a connection: an idle one when there is one (after
// a cheap check that the server has not closed it), else a newly opened one
// while fewer than `max_size` connections are checked out; otherwise the
// caller waits, in arrival order, without a time-out. A Connection goes
// back to the pool when it is destroyed or released, unless it is broken
// (libpq reports it bad, or it is not idle between statements) or was
// discarded (after a cancelled query, whose cancel request might otherwise
// hit the connection's next statement); then it is closed and its slot
// freed. So at most `max_size` connections are ever open at once.
//
// It is awaited on a worker of the asynchronous runtime and holds no thread
// while it waits: the slots are the runtime's awaitable semaphore, and a
// connection attempt waits on the runtime's I/O driver.
//
// Opening and waiting are cancellable: cancelling the awaiting task ends a
// wait for a slot or a connection attempt at once. Connection failures
// carry libpq's message with the password masked; the connection string
// itself never appears in any error.
//
// The pool keeps the environment it was created with (for those who hold
// one of its connections); the one blocking step (the start of a
// connection attempt, which resolves the host name) runs on the
// asynchronous runtime's blocking pool.
//
// Ownership: the pool is shared (make it with `create`); each Connection
// keeps it alive, so connections may outlive the last other owner. Dropping
// the last reference closes every idle connection. Thread-safety:
// `async_get` may be awaited from any number of tasks at once; a Connection
// is used by one thread at a time. No lock is held while connecting or
// waiting.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "runtime/async_semaphore.h"
#include "runtime/env.h"
#include "store/postgres/handle.h"
#include "store/postgres/settings.h"
#include "store/postgres_options.h"
#include "store/store_error.h"

namespace tolvek_store {

class PgConnection;

class PgPool : public std::enable_shared_from_this<PgPool> {
 public:
  using Connection = PgConnection;

  // Parses the connection string (see PgSettings); opens nothing.
  static tolvek_core::Result<std::shared_ptr<PgPool>, StoreError> create(std::string_view conninfo,
                                                                         PgPoolOptions options = {},
                                                                         tolvek_runtime::Env env = {});

  // Four connections per processor: enough to keep every worker busy
  // while others wait on the network, well under a server's usual limit.
  static std::size_t default_max_size();

  // A connection, or StoreError::Pool (cancelled, or none could be
  // opened), holding no thread: the slot is awaited in arrival order, the
  // connection attempt waits on the runtime's I/O driver (the start, which
  // resolves the host name, on its blocking pool). Cancelling the awaiting
  // task ends the wait at once: waiting for a slot or for the start, by
  // unwinding, as the runtime's waits do; waiting on the server, with the
  // Pool error (the attempt is closed).
  asio::awaitable<tolvek_core::Result<Connection, StoreError>> async_get();

  std::size_t max_size() const { return max_size_; }
  PgPoolStats stats() const;
  const tolvek_runtime::Env& env() const { return env_; }

 private:
  friend class PgConnection;
  struct Private {};

 public:
  PgPool(Private, PgSettings settings, std::size_t max_size, tolvek_runtime::Env env);

 private:
  // One connection attempt: its start (on the blocking pool), the polls
  // between, its failure and its finish.
  asio::awaitable<tolvek_core::Result<PgConnHandle, StoreError>> async_connect() const;
  tolvek_core::Result<PgConnHandle, StoreError> start_connect() const;
  tolvek_core::Result<void, StoreError> finish_connect(PGconn* conn) const;
  StoreError connect_failed(PGconn* conn) const;
  static StoreError cancelled_error();
  // With a slot held: an idle connection fit for reuse, or none.
  std::optional<Connection> reuse_idle(tolvek_runtime::SemaphorePermit& slot);
  // With a slot held: a newly opened connection, counted.
  Connection adopt(PgConnHandle conn, tolvek_runtime::SemaphorePermit slot);
  PgConnHandle take_idle();
  void put_back(PgConnHandle conn, bool reusable);
  void note_closed();

  const PgSettings settings_;
  const std::size_t max_size_;
  const tolvek_runtime::Env env_;
  tolvek_runtime::Semaphore slots_;  // one permit per connection checked out

  mutable std::mutex mu_;  // guards idle_ and the counters; never held across I/O
  std::vector<PgConnHandle> idle_;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;
  std::size_t opened_ = 0;
};

// One checked-out connection (PgPool::Connection). Movable, not copyable.
class PgConnection {
 public:
  PgConnection(PgConnection&&) noexcept = default;
  PgConnection& operator=(PgConnection&& other) noexcept;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  ~PgConnection() { release(); }

  PGconn* get() const { return conn_.get(); }
  // The pool's environment; only while the connection is held.
  const tolvek_runtime::Env& env() const { return pool_->env(); }

  // Closes the connection instead of reusing it when it is released.
  void discard() { discard_ = true; }

  // Returns the connection to the pool now (or closes it, see the pool
  // comment) and frees its slot. Afterwards `get()` is null.
  void release();

 private:
  friend class PgPool;
  PgConnection(std::shared_ptr<PgPool> pool, PgConnHandle conn, tolvek_runtime::SemaphorePermit slot)
      : pool_(std::move(pool)), conn_(std::move(conn)), slot_(std::move(slot)) {}

  std::shared_ptr<PgPool> pool_;
  PgConnHandle conn_;
  tolvek_runtime::SemaphorePermit slot_;
  bool discard_ = false;
};

}  // namespace tolvek_store
