// Test-only publishing of a database value as a storage snapshot, the way a
// transactor does it, so that a local peer can discover and load it:
//
//   blobs   segment blobs (8-byte big-endian length + key, repeated) of the
//           four indexes' full keys, and per index a manifest blob
//           ("tolvek-index-manifest-v1", then one child id a line)
//   roots   "meta:<db>"  metadata payload (schema payload, naming payload)
//           "keys:<db>"  a key manifest listing no storage keys
//           "db:<db>"    the root record: "tolvek-root-v4", a lead value,
//                        the basis t, the four index root ids
//
// Blobs go first and the "db:" root last, so a reader never sees a root
// naming blobs that are not there yet. The system itself never writes
// storage: these writers exist for the tests and the toy transactor, and
// their tests load what they publish through the store's own decoders.
//
// A sink writes to one store: a directory (<root>/blobs, <root>/roots, each
// file written to a temporary name and renamed) or a PostgreSQL database
// (tables tolvek_blobs and tolvek_roots, created when missing). Sinks are
// used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace tolvek_test {

class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  // Each returns the reason of a failure, or none.
  virtual std::optional<std::string> put_blob(const std::string& id, std::string_view bytes) = 0;
  virtual std::optional<std::string> put_root(const std::string& name, std::string_view bytes) = 0;
};

// A sink over the store directory `root` (the "store" directory under a
// transactor's data directory); creates blobs/ and roots/.
std::unique_ptr<SnapshotSink> filesystem_sink(const std::filesystem::path& root);
// A sink over a PostgreSQL database (a libpq connection string); none with
// the reason in `why` when it cannot connect.
std::unique_ptr<SnapshotSink> postgres_sink(const std::string& conninfo, std::string* why);

struct SnapshotLayout {
  // Keys per segment blob; each index root is a manifest over its segments.
  size_t keys_per_segment = 256;
  // The EAVT root is the one segment blob itself, not a manifest.
  bool single_segment = false;
  // Write "keys:<db>" (a manifest without storage keys).
  bool key_manifest = true;
};

// Publishes the current state of `db` (its current view) under `database`.
// Returns the failure's reason, or none.
std::optional<std::string> publish_snapshot(SnapshotSink& sink, const std::string& database,
                                            const tolvek_db::Db& db, const SnapshotLayout& layout = {});

// The texts publish_snapshot writes, for tests that publish a changed
// snapshot by hand (another root format, re-encoded index blobs).
//
// An index manifest over the blob ids `children`, in their order.
std::string index_manifest(const std::vector<std::string>& children);
// A root record of `format` (publish_snapshot writes 4) at `basis_t` over the
// four index root ids (EAVT, AEVT, AVET, VAET).
std::string root_record(std::uint32_t format, std::uint64_t basis_t,
                        const std::array<std::string, 4>& index_roots);

}  // namespace tolvek_test
