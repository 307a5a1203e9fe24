// The PostgreSQL server the tests run against, and test-only ways to write
// to it (the stores themselves never write storage).
//
// The server comes from TOLVEK_TEST_PG (a libpq connection string), or
// from the env file that the ctest fixture's `pg-cluster start` wrote and
// whose path TOLVEK_TEST_PG_ENV names. When neither gives a server, tests
// skip with a message, unless TOLVEK_REQUIRE_PG=1 (set by .ci/run), where
// they fail.
//
// Each write opens its own short-lived connection; safe to use from one
// test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/blob_id.h"
#include "store/postgres/handle.h"
#include "store/postgres_store.h"

namespace tolvek_store::testing {

class TestServer {
 public:
  TestServer(std::string conninfo, int port);

  // The server, or none with the reason in `why`.
  static const TestServer* find(std::string* why);

  const std::string& conninfo() const { return conninfo_; }
  const std::string& password() const { return password_; }
  int port() const { return port_; }

  // A direct connection; `extra` is appended to the connection string
  // (for example " application_name=x"). Aborts the test on failure.
  PgConnHandle connect(std::string_view extra = {}) const;

  // Runs `sql` (several statements allowed); fails the test on error.
  void exec(std::string_view sql) const;
  // The first column of the first row of `sql`, as text.
  std::string query_value(std::string_view sql, std::string_view param = {}) const;

  // Writes a row (replacing any row with that key) into `table` of the
  // current search path: `key` and `data` (NULL when none).
  void put_row(std::string_view table, std::string_view key, std::optional<std::string_view> data) const;
  BlobId put_blob(std::string_view bytes) const;
  void put_root(std::string_view name, std::string_view bytes) const;

 private:
  std::string conninfo_;
  std::string password_;
  int port_ = 0;
};

// Whether TOLVEK_REQUIRE_PG=1 makes a missing server an error.
bool server_required();

// A port on 127.0.0.1 where nothing listens (connections are refused).
int refused_port();

// Fixture base: gives tests `server()`, skipping or failing when absent.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const TestServer& server() const { return *server_; }

 private:
  const TestServer* server_ = nullptr;
};

// Fixture base for tests that count their own connections on the server:
// each test's connections carry the application name `prefix` + the test's
// name, so the server's view of them is told apart from every other
// connection (also those of a test of the same name in another suite).
class NamedConnectionsTest : public PostgresTest {
 protected:
  explicit NamedConnectionsTest(std::string prefix) : prefix_(std::move(prefix)) {}

  std::string app_name() const;
  // The connection string option that names this test's connections.
  std::string named() const { return " application_name=" + app_name(); }

  // A store on the server whose connections carry this test's name; `extra`
  // is appended to the connection string. Throws when it cannot connect.
  PostgresBlobStore open(std::size_t max_size = 0, std::string_view extra = {}) const;

  // This test's server backends, optionally with a further condition.
  int backends(std::string_view extra_condition = {}) const;

 private:
  std::string prefix_;
};

}  // namespace tolvek_store::testing
