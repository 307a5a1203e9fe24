/*
 * Runs one fixed SELECT per read through async_select and decodes its result with single_bytea.
 * Blob reads go through verified_blob, which also hashes the bytes; root reads return the decoded
 * answer as it stands. Connecting builds the pool first and then tries one checkout, so a
 * configuration error is returned before a connection is attempted.
 */
#include "store/postgres_store.h"

#include "store/postgres/pool.h"
#include "store/postgres/statement.h"

namespace tolvek_store {
namespace {

using tolvek_core::Err;

// A literal, because async_select takes a bare pointer and needs static text.
constexpr const char* kBlobSql = "SELECT data FROM tolvek_blobs WHERE id = $1";
constexpr const char* kRootSql = "SELECT data FROM tolvek_roots WHERE name = $1";

// The verified blob of a statement's result. Compared as text, so an id
// written in upper case never verifies.
tolvek_core::Result<std::optional<SharedBytes>, StoreError> verified_blob(const PGresult* result,
                                                                          const BlobId& id) {
  TOLVEK_TRY(std::optional<SharedBytes> bytes, single_bytea(result));
  // Tests for a row, not for length: an empty blob is still hashed, while a missing row passes
  // through as none.
  if (bytes && digest(bytes->span()) != id) return Err{StoreError::DigestMismatch{id}};
  return bytes;
}

}  // namespace

tolvek_core::Result<std::shared_ptr<PgPool>, StoreError> PostgresBlobStore::create_pool(
    std::string_view connection_string, PgPoolOptions options, tolvek_runtime::Env env) {
  return PgPool::create(connection_string, std::move(options), std::move(env));
}

asio::awaitable<tolvek_core::Result<PostgresBlobStore, StoreError>> PostgresBlobStore::async_connect_existing(
    std::string connection_string, PgPoolOptions options, tolvek_runtime::Env env) {
  auto pool = create_pool(connection_string, std::move(options), std::move(env));
  if (!pool.ok()) co_return Err{std::move(pool).error()};
  PostgresBlobStore store(std::move(pool).value());
  {
    auto probe = co_await store.pool_->async_get();
    if (!probe.ok()) co_return Err{std::move(probe).error()};
  }  // back to the pool, ready for the first read
  co_return store;
}

asio::awaitable<StoreBytesResult> PostgresBlobStore::async_get(BlobId id) const {
  auto result = co_await async_select(pool_, kBlobSql, id.hex());
  if (!result.ok()) co_return Err{std::move(result).error()};
  // `result` owns the PGresult, so it must outlive this decoding.
  co_return verified_blob(result->get(), id);
}

asio::awaitable<StoreBytesResult> PostgresBlobStore::async_get_root(std::string name) const {
  auto result = co_await async_select(pool_, kRootSql, std::move(name));
  if (!result.ok()) co_return Err{std::move(result).error()};
  // A root is found by name, so there is no id to check its bytes against.
  co_return single_bytea(result->get());
}

}  // namespace tolvek_store
