/*
 * Finds the PostgreSQL server from the environment once per process and gives tests direct libpq
 * access to it, apart from the store being tested. The fixtures fetch that server in SetUp; tests
 * then write rows and count backends through it. Writes and queries each open a connection of
 * their own and turn a failed command into an exception, so a test does not go on with data that
 * was never written.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "common/run_to_end.h"

namespace tolvek_store::testing {
namespace {

// The value of `export NAME='value'` or `export NAME=value` in `line`.
std::optional<std::string> exported(const std::string& line, std::string_view name) {
  // The "=" belongs to the prefix, so TOLVEK_TEST_PG does not match a line that sets
  // TOLVEK_TEST_PG_PORT.
  const std::string prefix = "export " + std::string(name) + "=";
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  std::string value = line.substr(prefix.size());
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
    value = value.substr(1, value.size() - 2);
  return value;
}

std::string password_of(const std::string& conninfo) {
  const std::string key = "password=";
  const auto at = conninfo.find(key);
  if (at == std::string::npos) return {};
  const auto end = conninfo.find(' ', at);
  // In "user=a password=pw port=1" the key is at 7 and the next space at 18, so 18 - 7 - 9 = 2
  // characters are taken from position 16. Quoting is not interpreted, so the password must be
  // unquoted and without spaces.
  return conninfo.substr(at + key.size(),
                         end == std::string::npos ? std::string::npos : end - at - key.size());
}

std::unique_ptr<TestServer> load(std::string* why) {
  std::string conninfo;
  int port = 0;
  if (const char* direct = std::getenv("TOLVEK_TEST_PG"); direct != nullptr && *direct != '\0') {
    conninfo = direct;
    // The port is not parsed from the connection string: without this variable port() stays 0, and
    // tests that build their own conninfo from it need the real one.
    if (const char* p = std::getenv("TOLVEK_TEST_PG_PORT")) port = std::atoi(p);
  } else if (const char* env_file = std::getenv("TOLVEK_TEST_PG_ENV"); env_file != nullptr) {
    std::ifstream in(env_file);
    if (!in) {
      *why =
          std::string("no PostgreSQL server: cannot read ") + env_file + " (did the server fixture start?)";
      return nullptr;
    }
    for (std::string line; std::getline(in, line);) {
      if (auto v = exported(line, "TOLVEK_TEST_PG")) conninfo = *v;
      if (auto v = exported(line, "TOLVEK_TEST_PG_PORT")) port = std::atoi(v->c_str());
    }
  }
  // Also reached when the env file was readable but exported no connection string. Nothing
  // connects here, so a server that is down shows up only when a test first connects.
  if (conninfo.empty()) {
    *why = "no PostgreSQL server: set TOLVEK_TEST_PG or run through ctest (which starts one)";
    return nullptr;
  }
  return std::make_unique<TestServer>(std::move(conninfo), port);
}

}  // namespace

// password_ is parsed from the member conninfo_, which is declared first and so already filled;
// the parameter has been moved from by then.
TestServer::TestServer(std::string conninfo, int port)
    : conninfo_(std::move(conninfo)), password_(password_of(conninfo_)), port_(port) {}

const TestServer* TestServer::find(std::string* why) {
  // Both are set once, `reason` first because load() writes to it. Later calls get the same
  // answer, and `why` is left alone when there is a server.
  static std::string reason;
  static const std::unique_ptr<TestServer> server = load(&reason);
  if (!server) *why = reason;
  return server.get();
}

PgConnHandle TestServer::connect(std::string_view extra) const {
  const std::string info = conninfo_ + std::string(extra);
  PgConnHandle conn(PQconnectdb(info.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("test connection failed: " + pg_message(PQerrorMessage(conn.get()), password_));
  }
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);  // keep test output clean
  return conn;
}

void TestServer::exec(std::string_view sql) const {
  PgConnHandle conn = connect();
  const std::string text(sql);
  PgResultHandle result(PQexec(conn.get(), text.c_str()));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("test SQL failed: " + pg_message(PQresultErrorMessage(result.get())) + "\n" +
                             text);
  }
}

std::string TestServer::query_value(std::string_view sql, std::string_view param) const {
  PgConnHandle conn = connect();
  const std::string text(sql), value(param);
  const char* values[] = {value.c_str()};
  // An empty `param` means that the query takes none, so an empty string cannot be bound to $1.
  PgResultHandle result(PQexecParams(conn.get(), text.c_str(), param.empty() ? 0 : 1, nullptr,
                                     param.empty() ? nullptr : values, nullptr, nullptr, 0));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) < 1) {
    throw std::runtime_error("test query failed: " + pg_message(PQresultErrorMessage(result.get())));
  }
  return PQgetvalue(result.get(), 0, 0);
}

void TestServer::put_row(std::string_view table, std::string_view key,
                         std::optional<std::string_view> data) const {
  PgConnHandle conn = connect();
  const std::string t(table);
  const std::string key_column = t.find("roots") != std::string::npos ? "name" : "id";
  // ON CONFLICT needs a unique key on that column, so tables without one have to be filled through
  // exec(). `table` goes into the SQL as text, so it must be a plain table name.
  const std::string sql = "INSERT INTO " + t + " (" + key_column + ", data) VALUES ($1, $2) ON CONFLICT (" +
                          key_column + ") DO UPDATE SET data = EXCLUDED.data";
  const std::string k(key);
  // A null pointer becomes SQL NULL. That includes a default-constructed view, so an empty blob
  // must be passed as "". The key is sent as a C string and ends at its first NUL byte.
  const char* values[] = {k.c_str(), data ? data->data() : nullptr};
  const int lengths[] = {0, data ? static_cast<int>(data->size()) : 0};
  const int formats[] = {0, 1};  // the data goes in binary, so any byte survives
  PgResultHandle result(PQexecParams(conn.get(), sql.c_str(), 2, nullptr, values, lengths, formats, 0));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error("test insert failed: " + pg_message(PQresultErrorMessage(result.get())));
  }
}

BlobId TestServer::put_blob(std::string_view bytes) const {
  BlobId id = digest(as_bytes(bytes));
  put_row("tolvek_blobs", id.hex(), bytes);
  return id;
}

void TestServer::put_root(std::string_view name, std::string_view bytes) const {
  put_row("tolvek_roots", name, bytes);
}

int refused_port() {
  // Bind an ephemeral port and close it without listening: until someone
  // else takes it, connections to it are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, which asks the kernel to pick a free port; getsockname then reads back
  // its choice.
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool server_required() {
  const char* required = std::getenv("TOLVEK_REQUIRE_PG");
  return required != nullptr && std::string_view(required) == "1";
}

void PostgresTest::SetUp() {
  std::string why;
  server_ = TestServer::find(&why);
  if (server_ != nullptr) return;
  // Either branch ends the test before its body runs, so server() is dereferenced only when it is
  // set. A derived fixture that overrides SetUp must call this one first.
  if (server_required()) {
    FAIL() << why << " (TOLVEK_REQUIRE_PG=1)";
  } else {
    GTEST_SKIP() << why;
  }
}

std::string NamedConnectionsTest::app_name() const {
  return prefix_ + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

PostgresBlobStore NamedConnectionsTest::open(std::size_t max_size, std::string_view extra) const {
  auto store = tolvek_test::run_to_end(PostgresBlobStore::async_connect_existing(
      server().conninfo() + named() + std::string(extra), {.max_size = max_size}));
  if (!store.ok()) throw std::runtime_error(store.error().display());
  return std::move(store).value();
}

int NamedConnectionsTest::backends(std::string_view extra_condition) const {
  // Asked over a connection without the test's name, so it does not count itself.
  // `extra_condition` is pasted behind the WHERE clause and has to bring its own leading " AND".
  return std::stoi(server().query_value(
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1" + std::string(extra_condition),
      app_name()));
}

}  // namespace tolvek_store::testing
