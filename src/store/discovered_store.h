// The store a local peer finds through the transactor's catalog: either a
// file-system directory or a PostgreSQL database.
//
// DiscoveredStoreSpec says which store to open and with what; its
// `async_open_existing` opens it after checking that it is really reachable
// from this process (so a transactor's directory that is not mounted here
// fails at once, with a clear message, instead of looking like an empty
// store). DiscoveredStore holds the opened store and forwards its two
// reads.
//
// A Postgres spec holds the connection string, a secret: it has no display
// form and never appears in an error.
//
// Ownership: a spec is consumed by `async_open_existing`; a DiscoveredStore owns
// its store and is immutable, shared by reference by its users. Its reads
// may run concurrently from any thread, as the held store allows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/result.h"
#include "runtime/env.h"
#include "store/blob_store.h"
#include "store/fs_store.h"
#include "store/postgres_store.h"

namespace tolvek_store::discovery {

class DiscoveredStore;

class DiscoveredStoreSpec {
 public:
  // The store directory: `store` under the transactor's data directory.
  struct Filesystem {
    std::filesystem::path root;
  };
  // The connection string exactly as the transactor reported it.
  struct Postgres {
    std::string connection_string;
  };

  DiscoveredStoreSpec(Filesystem spec) : v_(std::move(spec)) {}
  DiscoveredStoreSpec(Postgres spec) : v_(std::move(spec)) {}

  // Filesystem: `root`/blobs and `root`/roots must both be directories
  // (following symbolic links), else StoreError::LocalStorageUnreachable
  // with `root`, and nothing is created; then FsStore::open, both on the
  // runtime's blocking pool. Postgres:
  // PostgresBlobStore::async_connect_existing, which holds no thread while
  // it connects, its error returned unchanged. The store opened runs on
  // `env`. The description is taken at the call; cancelling the awaiting coroutine
  // abandons the open (a store opened meanwhile is closed).
  asio::awaitable<tolvek_core::Result<DiscoveredStore, StoreError>> async_open_existing(
      tolvek_runtime::Env env = {}) &&;

  const std::variant<Filesystem, Postgres>& variant() const { return v_; }

 private:
  std::variant<Filesystem, Postgres> v_;
};

class DiscoveredStore final : public BlobStore, public RootStore {
 public:
  explicit DiscoveredStore(FsStore store) : v_(std::move(store)) {}
  explicit DiscoveredStore(PostgresBlobStore store) : v_(std::move(store)) {}

  // The held store's reads, unchanged (its verification included).
  asio::awaitable<StoreBytesResult> async_get(BlobId id) const override;
  asio::awaitable<StoreBytesResult> async_get_root(std::string name) const override;

  // The held store, or null when it is of the other kind.
  const FsStore* filesystem() const { return std::get_if<FsStore>(&v_); }
  const PostgresBlobStore* postgres() const { return std::get_if<PostgresBlobStore>(&v_); }

 private:
  std::variant<FsStore, PostgresBlobStore> v_;
};

}  // namespace tolvek_store::discovery
