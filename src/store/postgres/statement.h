// Running the store's read statements over a pooled libpq connection.
//
// `run_select` sends one statement with one text parameter and asks for
// binary results, then waits for the answer without blocking
// cancellation: a cancelled token sends the server a cancel request (on
// the blocking pool of the pool's environment, since it opens a connection
// of its own),
// marks the connection for discarding and returns at once.
// `single_bytea` reads the one bytea column of at most one row.
//
// Failures are StoreError::Postgres carrying the server's or libpq's text.
// Stateless functions; the connection is used by the calling thread only.
#pragma once

#include <optional>
#include <string_view>

#include "core/result.h"
#include "runtime/cancel.h"
#include "store/bytes.h"
#include "store/postgres/handle.h"
#include "store/postgres/pool.h"
#include "store/store_error.h"

namespace tolvek_store {

// The statement's result (status PGRES_TUPLES_OK). A parameter holding a
// NUL byte is refused before anything is sent: libpq takes parameters as
// C strings and would otherwise look up a shorter, different name.
tolvek_core::Result<PgResultHandle, StoreError> run_select(PgPool::Connection& conn, const char* sql,
                                                           std::string_view param,
                                                           const tolvek_runtime::CancelToken& token);

// None for no row; the bytes of the first column for one row; an error for
// more than one row, a NULL, or a column that is not bytea.
tolvek_core::Result<std::optional<SharedBytes>, StoreError> single_bytea(const PGresult* result);

}  // namespace tolvek_store
