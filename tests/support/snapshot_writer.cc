/*
 * Turns a database value into blobs and named roots and stores them in a directory or in
 * PostgreSQL. publish_snapshot collects the keys of the four indexes, cuts them into segments,
 * stores those through a sink, and then writes the roots that refer to them by content digest. The
 * first failure is kept in one Put object, which turns the later writes into no-ops, so the steps
 * in between need no checks of their own and the caller gets that first reason.
 */
#include "tests/support/snapshot_writer.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "db/indexes.h"
#include "store/blob_id.h"
#include "tests/support/payload_writer.h"

namespace tolvek_test {

namespace {

using tolvek_core::Index;

class FsSink final : public SnapshotSink {
 public:
  explicit FsSink(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<std::string> put_blob(const std::string& id, std::string_view bytes) override {
    return write(root_ / "blobs", id, bytes);
  }
  std::optional<std::string> put_root(const std::string& name, std::string_view bytes) override {
    return write(root_ / "roots", name, bytes);
  }

 private:
  static std::optional<std::string> write(const std::filesystem::path& dir, const std::string& name,
                                          std::string_view bytes) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return "cannot create " + dir.string() + ": " + ec.message();
    // The temporary file lies in the target directory, so the rename stays within one file system.
    // For "db:orders" it is ".db:orders.tmp".
    const auto tmp = dir / ("." + name + ".tmp");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out) return "cannot write " + tmp.string();
    }
    // The block above has closed the stream. The rename replaces an older file of this name in one
    // step, which is how a root moves on to a new value.
    std::filesystem::rename(tmp, dir / name, ec);
    if (ec) return "cannot rename " + tmp.string() + ": " + ec.message();
    return std::nullopt;
  }

  std::filesystem::path root_;
};

// Owns the connection from construction on and finishes it in the destructor, so whoever passes it
// in must not finish it as well.
class PgSink final : public SnapshotSink {
 public:
  explicit PgSink(PGconn* conn) : conn_(conn) {}
  ~PgSink() override { PQfinish(conn_); }

  std::optional<std::string> setup() {
    return exec(
        "CREATE TABLE IF NOT EXISTS tolvek_blobs (id text PRIMARY KEY, data bytea);"
        "CREATE TABLE IF NOT EXISTS tolvek_roots (name text PRIMARY KEY, data bytea);");
  }
  std::optional<std::string> put_blob(const std::string& id, std::string_view bytes) override {
    // The id is the digest of the bytes, so a row that already exists holds the same content and
    // can stay.
    return upsert("INSERT INTO tolvek_blobs (id, data) VALUES ($1, $2) ON CONFLICT (id) DO NOTHING", id,
                  bytes);
  }
  std::optional<std::string> put_root(const std::string& name, std::string_view bytes) override {
    // Unlike blob ids, root names are used again for each publish, so an existing row must take
    // the new data.
    return upsert(
        "INSERT INTO tolvek_roots (name, data) VALUES ($1, $2) "
        "ON CONFLICT (name) DO UPDATE SET data = EXCLUDED.data",
        name, bytes);
  }

 private:
  std::optional<std::string> exec(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    std::optional<std::string> err;
    // A null result, as when memory runs out, also lands here, because PQresultStatus reports it
    // as a fatal error; PQclear accepts null too.
    if (PQresultStatus(r) != PGRES_COMMAND_OK) err = PQerrorMessage(conn_);
    PQclear(r);
    return err;
  }
  std::optional<std::string> upsert(const char* sql, const std::string& key, std::string_view bytes) {
    const char* values[2] = {key.c_str(), bytes.data()};
    // libpq ignores the length of a text parameter and reads up to its terminating zero, hence 0
    // for the key. The data goes in binary format with its real length, so it may contain zero
    // bytes.
    const int lengths[2] = {0, static_cast<int>(bytes.size())};
    const int formats[2] = {0, 1};  // text key, binary data
    PGresult* r = PQexecParams(conn_, sql, 2, nullptr, values, lengths, formats, 0);
    std::optional<std::string> err;
    if (PQresultStatus(r) != PGRES_COMMAND_OK) err = PQerrorMessage(conn_);
    PQclear(r);
    return err;
  }

  PGconn* conn_;
};

// Most significant byte first: 258 is 0x0102, so out[6] is 1, out[7] is 2 and the rest are 0.
std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[7 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

struct Put {
  SnapshotSink& sink;
  std::optional<std::string> error;

  // Stores `bytes` as a blob (once the first error happened, nothing more)
  // and returns its id.
  std::string blob(const std::string& bytes) {
    // The id is computed even after an error, so callers can go on building manifests. Equal bytes
    // give equal ids and share one blob.
    const std::string id = tolvek_store::digest(tolvek_store::as_bytes(bytes)).hex();
    if (!error) error = sink.put_blob(id, bytes);
    return id;
  }
  void root(const std::string& name, const std::string& bytes) {
    // Skipped after any earlier failure, so no root is written that names a blob which was not
    // stored.
    if (!error) error = sink.put_root(name, bytes);
  }
};

// Packs the half-open range [from, to). The keys "ab" and "c" give 8 + 2 + 8 + 1 = 19 bytes; the
// lengths are what lets a reader split them again.
std::string segment(const std::vector<std::string>& keys, size_t from, size_t to) {
  std::string seg;
  for (size_t i = from; i < to; ++i) seg += be64(keys[i].size()) + keys[i];
  return seg;
}

// The index root of `keys`: one segment, or a manifest over segments.
std::string write_index(Put& put, const std::vector<std::string>& keys, size_t keys_per_segment,
                        bool single) {
  if (single) return put.blob(segment(keys, 0, keys.size()));
  // A step of 0 would keep the loop below from advancing, so it counts as 1.
  const size_t per = keys_per_segment == 0 ? 1 : keys_per_segment;
  std::vector<std::string> children;
  // With 600 keys and 256 per segment the ranges are [0, 256), [256, 512) and [512, 600). Without
  // keys there are no children and the manifest is just its header line.
  for (size_t i = 0; i < keys.size(); i += per)
    children.push_back(put.blob(segment(keys, i, std::min(keys.size(), i + per))));
  return put.blob(index_manifest(children));
}

}  // namespace

std::unique_ptr<SnapshotSink> filesystem_sink(const std::filesystem::path& root) {
  // Errors are not reported here; FsSink::write creates the directory again and returns the reason
  // if that fails.
  std::error_code ec;
  std::filesystem::create_directories(root / "blobs", ec);
  std::filesystem::create_directories(root / "roots", ec);
  return std::make_unique<FsSink>(root);
}

std::unique_ptr<SnapshotSink> postgres_sink(const std::string& conninfo, std::string* why) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    if (why) *why = PQerrorMessage(conn);
    // libpq hands back a connection object even when connecting failed, and it must be finished.
    // The message is copied out first because it belongs to that object.
    PQfinish(conn);
    return nullptr;
  }
  // The sink owns the connection from here, so the early return below closes it as well.
  auto sink = std::make_unique<PgSink>(conn);
  if (auto err = sink->setup()) {
    if (why) *why = *err;
    return nullptr;
  }
  return sink;
}

std::optional<std::string> publish_snapshot(SnapshotSink& sink, const std::string& database,
                                            const tolvek_db::Db& db, const SnapshotLayout& layout) {
  const tolvek_db::Db current = db.with_view(tolvek_db::DbView::Current());
  Put put{sink, std::nullopt};
  std::array<std::string, 4> roots;
  for (size_t i = 0; i < 4; ++i) {
    // The loop number is both the Index value and the position in the root record, so the order of
    // the enumerators is part of the stored format.
    const auto index = static_cast<Index>(i);
    std::vector<std::string> keys;
    for (const auto& entry : current.datoms_prefix(index, "")) {
      std::string key;
      entry.value->key_into(index, key);
      keys.push_back(std::move(key));
    }
    roots[i] = write_index(put, keys, layout.keys_per_segment, layout.single_segment && index == Index::Eavt);
  }
  put.root("meta:" + database, metadata_payload(schema_payload(current.schema(), current.idents()),
                                                naming_payload(current.interner())));
  if (layout.key_manifest) put.root("keys:" + database, "tolvek-keys-v1\ntoy-kek\n0\n0\n");
  // After a failure this write is skipped as well, and an earlier "db:" root stays in place.
  put.root("db:" + database, root_record(4, current.basis_t(), roots));
  return put.error;
}

std::string index_manifest(const std::vector<std::string>& children) {
  std::string manifest = "tolvek-index-manifest-v1\n";
  for (const auto& id : children) manifest += id + "\n";
  return manifest;
}

std::string root_record(std::uint32_t format, std::uint64_t basis_t,
                        const std::array<std::string, 4>& index_roots) {
  // Format 4 at basis 2 gives the lines "tolvek-root-v4", "1" and "2", followed by one line for
  // each index root id.
  std::string record = "tolvek-root-v" + std::to_string(format) + "\n1\n" + std::to_string(basis_t) + "\n";
  for (const auto& id : index_roots) record += id + "\n";
  return record;
}

}  // namespace tolvek_test
