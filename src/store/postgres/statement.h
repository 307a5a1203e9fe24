// Running the store's read statements over a pooled libpq connection.
//
// PgSelect is one statement in flight, stepped by its caller: `send` sends
// it (one text parameter, binary results), `advance` does what can be done
// without waiting and says what the socket must become ready for next, or
// that all results are in. `async_select` drives those steps: it checks a
// connection out of the pool, waits on the runtime's I/O driver, and
// returns the result with the connection already back. A wait cancelled
// through the awaiting task starts a cancel request for the statement
// (PgCancelRequest: a task of the runtime with a time limit, which nobody
// waits for), marks the connection for discarding and returns at once with
// the cancelled error; the statement is never left to a connection that
// goes back to the pool.
// `single_bytea` reads the one bytea column of at most one row.
//
// Failures are StoreError::Postgres carrying the server's or libpq's text.
// A PgSelect is used by one thread (or one coroutine) at a time, with the
// connection it was sent on.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "store/bytes.h"
#include "store/postgres/handle.h"
#include "store/postgres/pool.h"
#include "store/store_error.h"

namespace tolvek_store {

class PgSelect {
 public:
  enum class Wait { kRead, kWrite, kDone };

  // Sends `sql` with `param`. A parameter holding a NUL byte is refused
  // before anything is sent: libpq takes parameters as C strings and would
  // otherwise look up a shorter, different name.
  static tolvek_core::Result<PgSelect, StoreError> send(PgPool::Connection& conn, const char* sql,
                                                        std::string_view param);

  // Flushes, reads what has arrived (after a read wait) and collects
  // results, until the socket must be waited for or all results are in.
  tolvek_core::Result<Wait, StoreError> advance();
  // The socket became ready for `wait` (what `advance` asked for).
  void ready(Wait wait) { input_ready_ = wait == Wait::kRead; }
  // After kDone: the result (status PGRES_TUPLES_OK) or its error.
  tolvek_core::Result<PgResultHandle, StoreError> result();

  // The wait was cancelled: starts the request that asks the server to stop
  // the statement, marks the connection for discarding and returns the
  // cancelled error.
  StoreError cancelled();
  // The wait itself failed, for `why`; the connection is discarded.
  StoreError wait_failed(std::string_view why);

  int socket() const;

 private:
  explicit PgSelect(PgPool::Connection& conn) : conn_(&conn) {}
  StoreError broken();

  PgPool::Connection* conn_;
  PgResultHandle first_;
  bool flushing_ = true;
  bool input_ready_ = false;
};

// A connection from `pool` (PgPool::async_get), the statement over it, and
// the connection back before the result is given. `sql` must be static.
asio::awaitable<tolvek_core::Result<PgResultHandle, StoreError>> async_select(std::shared_ptr<PgPool> pool,
                                                                              const char* sql,
                                                                              std::string param);

// None for no row; the bytes of the first column for one row; an error for
// more than one row, a NULL, or a column that is not bytea.
tolvek_core::Result<std::optional<SharedBytes>, StoreError> single_bytea(const PGresult* result);

}  // namespace tolvek_store
