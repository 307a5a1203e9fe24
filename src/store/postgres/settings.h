// PgSettings: the parsed form of a PostgreSQL connection string, ready for
// PQconnectStartParams.
//
// The string is parsed once, with libpq's own parser, so it may use either
// the key=value or the URI syntax. A string libpq cannot parse is refused
// with a fixed text: libpq's parse messages quote fragments of the string,
// which may be a password, so none of their text is passed on. A string
// holding a NUL byte is refused too, rather than read as a shorter string.
//
// TLS trust anchors: when the connection verifies the server's certificate
// (sslmode verify-ca or verify-full, from the string or from PGSSLMODE) and
// neither the string nor PGSSLROOTCERT names a root certificate file,
// `sslrootcert` is pointed at the operating system's CA bundle. libpq 15
// has no `sslrootcert=system`, and its default (~/.postgresql/root.crt)
// would otherwise apply. The weaker modes are left alone on purpose: libpq
// verifies against any root file it is given even under sslmode=require,
// which would refuse servers that those modes are meant to accept.
//
// Holds the password in memory for the pool's lifetime and wipes every
// value when destroyed. Immutable after parsing; any thread may read it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/postgres_options.h"
#include "store/store_error.h"

namespace tolvek_store {

class PgSettings {
 public:
  // StoreError::PoolConfig when the string cannot be parsed; TlsRoots when
  // the system bundle is needed but cannot be read.
  static tolvek_core::Result<PgSettings, StoreError> parse(
      std::string_view conninfo, const std::filesystem::path& ca_bundle = kSystemCaBundle);

  PgSettings(PgSettings&& other) noexcept;
  PgSettings& operator=(PgSettings&& other) noexcept;
  PgSettings(const PgSettings&) = delete;
  PgSettings& operator=(const PgSettings&) = delete;
  ~PgSettings();

  // Null-terminated arrays for PQconnectStartParams (expand_dbname = 0);
  // valid while this object lives and is not moved.
  const char* const* keywords() const { return keyword_ptrs_.data(); }
  const char* const* values() const { return value_ptrs_.data(); }

  // The value the string gave `keyword` (or that was filled in), if any.
  std::optional<std::string_view> get(std::string_view keyword) const;

  // The password, empty when there is none; used to mask messages.
  std::string_view password() const;

 private:
  PgSettings() = default;
  void add(std::string keyword, std::string value);
  void rebuild_pointers();
  void wipe();

  std::vector<std::string> keywords_;
  std::vector<std::string> values_;
  std::vector<const char*> keyword_ptrs_;
  std::vector<const char*> value_ptrs_;
};

}  // namespace tolvek_store
