/*
 * Checks what a store read returns for rows that are good, absent, mismatched or unreadable, by
 * writing them through the test server and reading them back through a PostgresBlobStore. Blob
 * reads must match their id, while root reads hand back the bytes as they are. Rows written to the
 * main tables are not deleted here, so reads that expect nothing use keys that no test writes. The
 * second fixture leads the store to unusual tables through the connection's search path.
 */
#include "store/postgres_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/run_to_end.h"
#include "store/postgres/pool.h"
#include "test_server.h"

namespace tolvek_store {
namespace {

using testing::PostgresTest;
using BytesResult = tolvek_core::Result<std::optional<SharedBytes>, StoreError>;

std::string text(const SharedBytes& b) { return std::string(b.view()); }

class PostgresStoreTest : public PostgresTest {
 protected:
  // A store over the test server; `extra` is appended to the connection string.
  PostgresBlobStore open(std::string_view extra = {}, std::size_t max_size = 0) {
    auto store = tolvek_test::run_to_end(PostgresBlobStore::async_connect_existing(
        server().conninfo() + std::string(extra), {.max_size = max_size}));
    // Throws instead of using ASSERT, which needs a function returning void; GoogleTest reports
    // the exception as a failure of the test.
    if (!store.ok()) throw std::runtime_error(store.error().display());
    return std::move(store).value();
  }
};

TEST_F(PostgresStoreTest, GetReturnsVerifiedBlobsAndNoneWhenAbsent) {
  PostgresBlobStore store = open();
  const BlobId id = server().put_blob("segment bytes \x00\xff with any byte");
  const BlobId empty = server().put_blob("");

  auto got = tolvek_test::run_to_end(store.async_get(id));
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(text(**got), std::string("segment bytes \x00\xff with any byte"));

  // An empty blob is a value of length zero, distinct from the empty optional of a missing row.
  auto got_empty = tolvek_test::run_to_end(store.async_get(empty));
  ASSERT_TRUE(got_empty.ok()) << got_empty.error();
  ASSERT_TRUE(got_empty->has_value());
  EXPECT_TRUE((*got_empty)->empty());

  auto missing = tolvek_test::run_to_end(store.async_get(digest(as_bytes("never stored"))));
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());
}

TEST_F(PostgresStoreTest, GetRefusesBytesThatDoNotMatchTheId) {
  PostgresBlobStore store = open();
  // A row holding another blob's bytes, and a row under the upper-case
  // spelling of the right digest: neither verifies.
  const BlobId asked = digest(as_bytes("the real content"));
  // Written with put_row because put_blob derives the key from the bytes and so cannot produce a
  // mismatch.
  server().put_row("tolvek_blobs", asked.hex(), "other content");
  std::string upper = digest(as_bytes("upper")).hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The lookup has to use this spelling as given: in lower case it would find no row, and the
  // result would be none rather than a mismatch.
  const BlobId upper_id = *BlobId::from_hex(upper);
  server().put_row("tolvek_blobs", upper, "upper");

  for (const BlobId& id : {asked, upper_id}) {
    auto got = tolvek_test::run_to_end(store.async_get(id));
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_EQ(got.error(), StoreError(StoreError::DigestMismatch{id}));
    EXPECT_EQ(got.error().display(), "blob content did not match digest " + id.hex());
  }
}

TEST_F(PostgresStoreTest, GetRootReturnsBytesUncheckedAndNamesUnchanged) {
  PostgresBlobStore store = open();
  // Quotes, a semicolon and a comment marker would break a query pasted together from text, so the
  // name has to travel as a parameter.
  const std::string odd = "db:it's \"quoted\"; DROP TABLE tolvek_roots; --\\ é";
  server().put_root("db:roots-test", "line one\nline two\n");
  server().put_root("db:roots-empty", "");
  // The explicit length of 15 (2 control bytes and 13 characters) keeps the leading zero byte, at
  // which a plain C string would already end.
  server().put_root(odd, std::string("\x00\x01 not a record", 15));

  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"db:roots-test", "line one\nline two\n"},
      {"db:roots-empty", ""},
      {odd, std::string("\x00\x01 not a record", 15)},
      {"db:never-published", std::nullopt},
      {"DB:ROOTS-TEST", std::nullopt},  // names are compared exactly
  };
  for (const Case& c : cases) {
    auto got = tolvek_test::run_to_end(store.async_get_root(c.name));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(text(**got), *c.want) << c.name;
    }
  }
}

TEST_F(PostgresStoreTest, RootNameWithNulIsRefusedNotTruncated) {
  PostgresBlobStore store = open();
  server().put_root("db:nul", "must not be returned for another name");
  // 12 bytes: 6 for "db:nul", the NUL and 5 for "other". Read as a C string, the name would end
  // after 6 and match the row stored above.
  auto got = tolvek_test::run_to_end(store.async_get_root(std::string("db:nul\0other", 12)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(
      got.error().display(),
      "PostgreSQL store failed: query parameter contains a NUL byte, which PostgreSQL text cannot hold");
}

// Tables the transactor never makes, each in its own schema that the
// store's connection puts first on its search path.
class OddTablesTest : public PostgresStoreTest {
 protected:
  // Runs once, before the first test's SetUp, so it looks up the server itself. Without one it
  // returns quietly and leaves it to SetUp to skip or fail each test.
  static void SetUpTestSuite() {
    std::string why;
    const auto* server = testing::TestServer::find(&why);
    if (server == nullptr) return;
    // Dropping first lets the suite run again on the same server. The tables have no unique key,
    // so one id can be inserted twice; the view yields two rows for 'r' and a NULL for 'null'.
    server->exec(R"sql(
      DROP SCHEMA IF EXISTS odd_text, odd_dupes, odd_nothing CASCADE;
      CREATE SCHEMA odd_text;
      CREATE TABLE odd_text.tolvek_blobs (id text, data text);
      CREATE TABLE odd_text.tolvek_roots (name text, data text);
      INSERT INTO odd_text.tolvek_blobs VALUES ('k', 'text, not bytes');
      INSERT INTO odd_text.tolvek_roots VALUES ('r', 'text, not bytes');
      CREATE SCHEMA odd_dupes;
      CREATE TABLE odd_dupes.tolvek_blobs (id text, data bytea);
      CREATE VIEW odd_dupes.tolvek_roots AS
        SELECT 'r'::text AS name, '\x01'::bytea AS data UNION ALL SELECT 'r', '\x02'::bytea
        UNION ALL SELECT 'null', NULL::bytea;
      CREATE SCHEMA odd_nothing;
    )sql");
  }
};

TEST_F(OddTablesTest, UnreadableRowsAreThePostgresError) {
  // The bytes 'dup' do hash to this id, so the second row is the only thing wrong with it.
  const BlobId dup = digest(as_bytes("dup"));
  server().exec("INSERT INTO odd_dupes.tolvek_blobs VALUES ('" + dup.hex() + "', 'dup'), ('" + dup.hex() +
                "', 'dup'), ('" + digest(as_bytes("null")).hex() + "', NULL)");
  // 64 hex digits make a well-formed id, though 'text' does not hash to it: the column type error
  // is expected ahead of any digest mismatch.
  const BlobId text_key = *BlobId::from_hex(std::string(64, 'a'));
  server().exec("INSERT INTO odd_text.tolvek_blobs VALUES ('" + text_key.hex() + "', 'text')");

  struct Case {
    const char* schema;
    std::function<BytesResult(const PostgresBlobStore&)> read;
    std::string want;
  };
  const Case cases[] = {
      {"odd_text", [&](auto& s) { return tolvek_test::run_to_end(s.async_get(text_key)); },
       "PostgreSQL store failed: cannot read column \"data\" of type text as bytea"},
      {"odd_text", [&](auto& s) { return tolvek_test::run_to_end(s.async_get_root("r")); },
       "PostgreSQL store failed: cannot read column \"data\" of type text as bytea"},
      {"odd_dupes", [&](auto& s) { return tolvek_test::run_to_end(s.async_get(dup)); },
       "PostgreSQL store failed: query returned more than one row"},
      {"odd_dupes", [&](auto& s) { return tolvek_test::run_to_end(s.async_get_root("r")); },
       "PostgreSQL store failed: query returned more than one row"},
      {"odd_dupes", [&](auto& s) { return tolvek_test::run_to_end(s.async_get(digest(as_bytes("null")))); },
       "PostgreSQL store failed: column \"data\" is NULL"},
      {"odd_dupes", [&](auto& s) { return tolvek_test::run_to_end(s.async_get_root("null")); },
       "PostgreSQL store failed: column \"data\" is NULL"},
      {"odd_nothing", [&](auto& s) { return tolvek_test::run_to_end(s.async_get(dup)); },
       "PostgreSQL store failed: ERROR: relation \"tolvek_blobs\" does not exist"},
  };
  for (const Case& c : cases) {
    // The path names just this schema, so a lookup cannot fall back to the regular tables, and in
    // "odd_nothing" it finds no tolvek_blobs at all. Connecting must still succeed there, as
    // open() throws otherwise.
    PostgresBlobStore store = open(std::string(" options='-csearch_path=") + c.schema + "'");
    auto got = c.read(store);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().display(), c.want);
    // The failure left the pool usable, with the same connection.
    auto again = c.read(store);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), c.want);
    EXPECT_EQ(store.pool()->stats().opened, 1u) << c.want;
  }
}

TEST_F(OddTablesTest, NoRowIsNoneWhateverTheColumnType) {
  PostgresBlobStore store = open(" options='-csearch_path=odd_text'");
  // In the test above the same column gives a type error once a row matches, so the type may be
  // judged only after a row is found.
  auto got = tolvek_test::run_to_end(store.async_get(digest(as_bytes("absent"))));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_FALSE(got->has_value());
}

}  // namespace
}  // namespace tolvek_store
