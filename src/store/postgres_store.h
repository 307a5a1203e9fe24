// PostgresBlobStore: reads the blobs and roots a transactor keeps in two
// tables of a PostgreSQL database:
//
//   tolvek_blobs(id text, data bytea)   one row per blob, by its id
//   tolvek_roots(name text, data bytea) one row per root, by its name
//
// Read only: its two SELECT statements are the only SQL it sends. Each
// call checks out a pooled connection, runs its statement (parameterised,
// binary results), releases the connection and only then decodes the row
// and, for blobs, verifies the digest, so hashing a large blob never holds
// a connection. Calls are awaited on a worker of the asynchronous runtime
// and hold no thread while they wait for a connection, for the server or
// for its answer (on the runtime's I/O driver). Cancelling the awaiting
// task while it waits on the server sends the server a cancel request,
// closes the connection and ends at once with the cancelled error.
//
// TLS: libpq's own TLS, with the operating system's CA bundle as trust
// anchors for sslmode verify-ca/verify-full when the connection string
// names no root certificate file (see PgSettings).
//
// The connection string is a secret: it is never kept as text, logged or
// shown in an error. Holds only the shared pool; copies share it. Any
// number of calls may run concurrently from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "runtime/env.h"
#include "store/blob_store.h"
#include "store/postgres_options.h"

namespace tolvek_store {

// The pool (store/postgres/pool.h) holds libpq objects; callers handle it
// only through this name.
class PgPool;

class PostgresBlobStore final : public BlobStore, public RootStore {
 public:
  // The pool for `connection_string`, without opening a connection.
  // StoreError::PoolConfig for a string that cannot be parsed (with no
  // detail that could quote it); StoreError::TlsRoots when the system's CA
  // bundle is needed and cannot be read.
  // The pool keeps `env` for those holding its connections.
  static tolvek_core::Result<std::shared_ptr<PgPool>, StoreError> create_pool(
      std::string_view connection_string, PgPoolOptions options = {}, tolvek_runtime::Env env = {});

  // `create_pool`, then one checkout to prove the database reachable (the
  // connection goes straight back to the pool). The checkout is
  // PgPool::async_get, so the probe holds no thread while it connects.
  // Errors are returned unchanged; an unreachable server or a refused login
  // is StoreError::Pool.
  static asio::awaitable<tolvek_core::Result<PostgresBlobStore, StoreError>> async_connect_existing(
      std::string connection_string, PgPoolOptions options = {}, tolvek_runtime::Env env = {});

  explicit PostgresBlobStore(std::shared_ptr<PgPool> pool) : pool_(std::move(pool)) {}

  // The verified blob; none when there is no row; DigestMismatch with `id`
  // when the bytes hash to another id; Postgres for a failed statement,
  // more than one row, a NULL or a column that is not bytea.
  asio::awaitable<StoreBytesResult> async_get(BlobId id) const override;
  // The root's bytes, unchecked (empty bytes included); none when there is
  // no row. The name is passed unchanged, except that a name holding a NUL
  // byte is refused (StoreError::Postgres) rather than cut short.
  asio::awaitable<StoreBytesResult> async_get_root(std::string name) const override;

  const std::shared_ptr<PgPool>& pool() const { return pool_; }

 private:
  std::shared_ptr<PgPool> pool_;
};

}  // namespace tolvek_store
