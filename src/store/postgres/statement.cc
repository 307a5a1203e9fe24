#include "store/postgres/statement.h"

#include <string>

#include "runtime/error.h"
#include "store/postgres/async_socket.h"
#include "store/postgres/cancel_request.h"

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

tolvek_core::Result<PgSelect, StoreError> PgSelect::send(PgPool::Connection& conn, const char* sql,
                                                         std::string_view param) {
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
  return PgSelect(conn);
}

tolvek_core::Result<PgSelect::Wait, StoreError> PgSelect::advance() {
  PGconn* pg = conn_->get();
  // The connection does not block (see the pool), so what libpq could not
  // send at once waits for the socket to take it.
  if (flushing_) {
    const int flushed = PQflush(pg);
    if (flushed < 0) return Err{broken()};
    if (flushed > 0) return Wait::kWrite;
    flushing_ = false;
  }
  if (input_ready_) {
    input_ready_ = false;
    if (PQconsumeInput(pg) == 0) return Err{broken()};
  }
  while (PQisBusy(pg) == 0) {
    PgResultHandle next(PQgetResult(pg));
    if (!next) return Wait::kDone;
    // One statement gives one result; the first error wins over a result.
    const bool next_failed = PQresultStatus(next.get()) != PGRES_TUPLES_OK;
    if (!first_ || (next_failed && PQresultStatus(first_.get()) == PGRES_TUPLES_OK)) first_ = std::move(next);
  }
  return Wait::kRead;
}

tolvek_core::Result<PgResultHandle, StoreError> PgSelect::result() {
  if (!first_) return Err{connection_error(conn_->get())};
  if (PQresultStatus(first_.get()) != PGRES_TUPLES_OK) return Err{result_error(first_.get())};
  return std::move(first_);
}

StoreError PgSelect::cancelled() {
  // Taken while the connection is open; sent without waiting for it.
  if (auto request = PgCancelRequest::of(conn_->get())) request->send();
  // The statement may still be running; the connection is closed rather
  // than reused, so a late cancel request cannot hit the next statement
  // sent on it.
  conn_->discard();
  return postgres_error(std::string(tolvek_runtime::message(tolvek_runtime::RuntimeError::kCancelled)));
}

StoreError PgSelect::wait_failed(std::string_view why) {
  conn_->discard();
  return postgres_error("waiting for the server failed: " + std::string(why));
}

int PgSelect::socket() const { return PQsocket(conn_->get()); }

StoreError PgSelect::broken() {
  conn_->discard();
  return connection_error(conn_->get());
}

asio::awaitable<tolvek_core::Result<PgResultHandle, StoreError>> async_select(std::shared_ptr<PgPool> pool,
                                                                              const char* sql,
                                                                              std::string param) {
  auto conn = co_await pool->async_get();
  if (!conn.ok()) co_return Err{std::move(conn).error()};
  auto sent = PgSelect::send(*conn, sql, param);
  if (!sent.ok()) co_return Err{std::move(sent).error()};
  PgSelect& select = *sent;
  // From here libpq owns a statement on the connection: nothing below may
  // throw or be unwound at a wait (async_wait_socket never is), so the
  // statement is always either read to its end or cancelled and its
  // connection discarded.
  for (;;) {
    auto wait = select.advance();
    if (!wait.ok()) co_return Err{std::move(wait).error()};
    if (*wait == PgSelect::Wait::kDone) {
      auto result = select.result();
      conn->release();  // decoding and hashing never hold a connection
      co_return result;
    }
    const SocketWait waited = co_await async_wait_socket(select.socket(), *wait == PgSelect::Wait::kWrite);
    switch (waited.outcome) {
      case SocketWait::Outcome::kReady:
        select.ready(*wait);
        break;
      case SocketWait::Outcome::kCancelled:
        co_return Err{select.cancelled()};
      case SocketWait::Outcome::kFailed:
        co_return Err{select.wait_failed(waited.failure)};
    }
  }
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
