// What a caller chooses for the PostgreSQL store's connection pool, and
// the counters it reports: the part of the pool's contract that callers
// name, apart from the pool itself (store/postgres/pool.h), so that
// nothing outside the store sees libpq.
//
// Plain value types; any thread.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tolvek_store {

// Debian's (and most distributions') bundle of the system's trusted CAs.
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

struct PgPoolOptions {
  // Most connections open at once; 0 means `PgPool::default_max_size()`.
  std::size_t max_size = 0;
  // Trust anchors for verified TLS when the connection string names none.
  std::filesystem::path ca_bundle = kSystemCaBundle;
};

// Counters for tests and diagnostics.
struct PgPoolStats {
  std::size_t open = 0;    // connections open now, idle or checked out
  std::size_t peak = 0;    // the most that were ever open at once
  std::size_t opened = 0;  // connections opened since creation
  std::size_t idle = 0;
};

}  // namespace tolvek_store
