#include "store/postgres/statement.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/error.h"
#include "store/postgres/socket_waiter.h"

namespace tolvek_store {
namespace {

using tolvek_core::Err;

constexpr Oid kTextOid = 25;
constexpr Oid kByteaOid = 17;

StoreError postgres_error(std::string message) { return StoreError::Postgres{std::move(message)}; }

StoreError connection_error(PGconn* conn) { return postgres_error(pg_message(PQerrorMessage(conn))); }

// The server's error as one line ("ERROR: relation ... does not exist"),
// or libpq's own text for errors raised on this side.
StoreError result_error(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (severity != nullptr && primary != nullptr)
    return postgres_error(std::string(severity) + ": " + primary);
  std::string text = pg_message(PQresultErrorMessage(result));
  if (text.empty()) text = std::string("unexpected result status ") + PQresStatus(PQresultStatus(result));
  return postgres_error(std::move(text));
}

// Asks the server to stop the running statement. PQcancel opens a new
// connection and may wait on the network, so it runs as a detached job on
// the environment's blocking pool.
void send_cancel_request(const tolvek_runtime::Env& env, PGconn* conn) {
  PgCancelHandle cancel(PQgetCancel(conn));
  if (!cancel) return;
  auto job = [cancel = std::shared_ptr<PGcancel>(cancel.release(), PgCancelDeleter{})] {
    char errbuf[256];
    PQcancel(cancel.get(), errbuf, sizeof errbuf);  // best effort: the caller has already gone
  };
  try {
    (void)env.spawn_blocking(std::move(job));
  } catch (...) {
    // No thread for it: the statement runs to its end on a discarded connection.
  }
}

std::string type_name(Oid oid) {
  switch (oid) {
    case 16:
      return "boolean";
    case 20:
      return "bigint";
    case 23:
      return "integer";
    case 25:
      return "text";
    case 1042:
      return "character";
    case 1043:
      return "character varying";
    case 114:
      return "json";
    case 3802:
      return "jsonb";
    default:
      return "oid " + std::to_string(oid);
  }
}

}  // namespace

tolvek_core::Result<PgResultHandle, StoreError> run_select(PgPool::Connection& conn, const char* sql,
                                                           std::string_view param,
                                                           const tolvek_runtime::CancelToken& token) {
  if (param.find('\0') != std::string_view::npos) {
    return Err{postgres_error("query parameter contains a NUL byte, which PostgreSQL text cannot hold")};
  }
  const std::string value(param);
  const char* values[] = {value.c_str()};
  const Oid types[] = {kTextOid};
  PGconn* pg = conn.get();
  if (PQsendQueryParams(pg, sql, 1, types, values, nullptr, nullptr, /*resultFormat=*/1) == 0) {
    conn.discard();
    return Err{connection_error(pg)};
  }

  SocketWaiter waiter(token);
  PgResultHandle first;
  for (;;) {
    while (PQisBusy(pg) != 0) {
      switch (waiter.wait(PQsocket(pg), POLLIN)) {
        case SocketWaiter::Outcome::kReady:
          break;
        case SocketWaiter::Outcome::kCancelled:
          // The statement may still be running; the connection is closed
          // rather than reused, so a late cancel request cannot hit the
          // next statement sent on it.
          send_cancel_request(conn.env(), pg);
          conn.discard();
          return Err{
              postgres_error(std::string(tolvek_runtime::message(tolvek_runtime::RuntimeError::kCancelled)))};
        case SocketWaiter::Outcome::kFailed:
          conn.discard();
          return Err{postgres_error(std::string("waiting for the server failed: ") + std::strerror(errno))};
      }
      if (PQconsumeInput(pg) == 0) {
        conn.discard();
        return Err{connection_error(pg)};
      }
    }
    PgResultHandle next(PQgetResult(pg));
    if (!next) break;
    // One statement gives one result; the first error wins over a result.
    const bool next_failed = PQresultStatus(next.get()) != PGRES_TUPLES_OK;
    if (!first || (next_failed && PQresultStatus(first.get()) == PGRES_TUPLES_OK)) first = std::move(next);
  }
  if (!first) return Err{connection_error(pg)};
  if (PQresultStatus(first.get()) != PGRES_TUPLES_OK) return Err{result_error(first.get())};
  return first;
}

tolvek_core::Result<std::optional<SharedBytes>, StoreError> single_bytea(const PGresult* result) {
  const int rows = PQntuples(result);
  if (rows > 1) return Err{postgres_error("query returned more than one row")};
  if (rows == 0) return std::optional<SharedBytes>();
  if (PQnfields(result) < 1) return Err{postgres_error("query returned no column")};
  const Oid type = PQftype(result, 0);
  if (type != kByteaOid || PQfformat(result, 0) != 1) {
    return Err{postgres_error("cannot read column \"" + std::string(PQfname(result, 0)) + "\" of type " +
                              type_name(type) + " as bytea")};
  }
  if (PQgetisnull(result, 0, 0) != 0) {
    return Err{postgres_error("column \"" + std::string(PQfname(result, 0)) + "\" is NULL")};
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(result, 0, 0));
  // The one copy out of libpq's result, straight into the buffer callers
  // (and the segment cache) keep.
  return std::optional<SharedBytes>(
      SharedBytes::copy_of(std::span(data, static_cast<std::size_t>(PQgetlength(result, 0, 0)))));
}

}  // namespace tolvek_store
