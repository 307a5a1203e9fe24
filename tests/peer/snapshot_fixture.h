// Test fixtures for the peer storage adapters and the snapshot loader: a
// snapshot the toy transactor published into a store directory (schema,
// people with keyword and ref values, so naming and the interner matter),
// helpers that tamper with it the way a broken or hostile store would, an
// encrypted copy of it, and small scripted PeerStorage implementations for
// faults a real store cannot be made to produce on demand.
//
// Each test owns its fixtures; nothing here is thread-safe unless noted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypt/keyring.h"
#include "db/database.h"
#include "peer/peer_storage.h"
#include "runtime/async_blocking.h"
#include "runtime/cancel.h"
#include "runtime/error.h"
#include "store/db_root.h"
#include "tests/support/snapshot_writer.h"
#include "tests/support/toy_transactor.h"

namespace tolvek_peer::testing {

using tolvek_store::BlobId;
using tolvek_store::SharedBytes;

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The forms of the fixture's two transactions (t = 1 schema, t = 2 data),
// with `tag` in every string so separate fixtures share no blob.
tolvek_edn::Edn schema_forms();
tolvek_edn::Edn people_forms(const std::string& tag);

// Every datom of the value's current EAVT index, in index order.
std::vector<tolvek_core::Datom> eavt(const tolvek_db::Db& db);

class PublishedStore {
 public:
  explicit PublishedStore(std::string database = "main", tolvek_test::SnapshotLayout layout = {});

  const std::string& database() const { return database_; }
  const std::filesystem::path& store() const { return store_; }
  // The value the toy transactor published.
  const tolvek_db::Db& published() const { return published_; }

  // A DiscoveredPeerStorage over the directory, opened as discovery does.
  SharedPeerStorage storage() const;

  tolvek_store::DbRoot root() const;
  BlobId eavt_root() const { return root().index_roots->at(0); }
  std::vector<BlobId> eavt_children() const;

  std::filesystem::path blob_path(const BlobId& id) const { return store_ / "blobs" / id.hex(); }
  std::filesystem::path root_path(const std::string& name) const { return store_ / "roots" / name; }

  // Stores bytes as a blob under their digest; returns the id.
  BlobId put_blob(std::string_view bytes) const;
  void put_root(const std::string& name, std::string_view bytes) const;
  void remove_root(const std::string& name) const;
  // Overwrites a stored blob (its id no longer matches) or removes it.
  void overwrite_blob(const BlobId& id, std::string_view bytes) const;
  void remove_blob(const BlobId& id) const;
  // A root record of `format` naming `eavt` (and the published other roots).
  void put_root_record(std::uint32_t format, const BlobId& eavt) const;

 private:
  TempDir dir_;
  std::string database_;
  std::filesystem::path store_;
  // Writes into store_ as the toy transactor's publishing does.
  std::unique_ptr<tolvek_test::SnapshotSink> sink_;
  tolvek_db::Db published_;
};

// The 32-byte storage key the encrypted fixture uses, and a container of
// `plain` under it (the system never writes one; this writer is the test's).
std::vector<std::uint8_t> storage_key_bytes(std::uint8_t fill);
std::string make_container(std::uint8_t key_fill, std::uint32_t epoch, std::string_view plain);

// Rewrites the published EAVT index as encrypted containers under the key
// of `key_fill` at `epoch` (children and manifest), points the root record
// at the new manifest and publishes a key manifest listing that storage
// key (KEK "kek-a", wrapped bytes: the key itself). Roots stay plain.
void encrypt_eavt(const PublishedStore& store, std::uint8_t key_fill, std::uint32_t epoch);

// A keyring whose unwrap gives the wrapped bytes back as the key, or the
// error set in `fail`; counts its calls.
class PlainKeyring final : public tolvek_crypt::Keyring {
 public:
  tolvek_core::Result<tolvek_crypt::SecretKey, tolvek_crypt::KeyError> key_at(
      const tolvek_crypt::KeyId& key, std::uint32_t epoch,
      const tolvek_runtime::CancelToken& cancel) const override;
  tolvek_core::Result<tolvek_crypt::SecretKey, tolvek_crypt::KeyError> unwrap_key(
      const tolvek_crypt::KeyId& kek, std::uint32_t epoch, std::span<const std::uint8_t> wrapped,
      const tolvek_runtime::CancelToken& cancel) const override;

  std::optional<tolvek_crypt::KeyError> fail;
  mutable std::atomic<int> calls{0};
};

// A PeerStorage of scripted contents that checks nothing (so a layer above
// meets bytes that do not match their id), counting its blob reads; an
// optional hook runs before each blob read (on the blocking pool, so it
// may wait).
class ScriptedStorage final : public PeerStorage {
 public:
  asio::awaitable<BlobResult> async_get_blob(BlobId id) const override;
  asio::awaitable<BlobResult> async_get_peer_root(std::string name) const override;

  std::map<std::string, std::string> blobs;  // by id text
  std::map<std::string, std::string> roots;
  std::map<std::string, tolvek_store::StoreError> blob_errors;
  std::map<std::string, tolvek_store::StoreError> root_errors;
  std::function<void()> before_blob_read;
  mutable std::atomic<int> blob_reads{0};
  mutable std::atomic<int> root_reads{0};
};

// Forwards to `inner`, except for the reads named in its error maps.
class FaultyStorage final : public PeerStorage {
 public:
  explicit FaultyStorage(SharedPeerStorage inner) : inner_(std::move(inner)) {}
  asio::awaitable<BlobResult> async_get_blob(BlobId id) const override;
  asio::awaitable<BlobResult> async_get_peer_root(std::string name) const override;

  std::map<std::string, tolvek_store::StoreError> blob_errors;  // by id text
  std::map<std::string, tolvek_store::StoreError> root_errors;

 private:
  SharedPeerStorage inner_;
};

// Forwards to `inner`, except the reads it holds: those wait on the
// blocking pool until their job's flag is raised (cancelling the awaiting
// task raises it), then fail as a cancelled read does. Counts the held reads started and those still running.
class HeldStorage final : public PeerStorage {
 public:
  HeldStorage(SharedPeerStorage inner, std::function<bool(const BlobId&)> hold_blob, std::string hold_root)
      : inner_(std::move(inner)), hold_blob_(std::move(hold_blob)), hold_root_(std::move(hold_root)) {}

  asio::awaitable<BlobResult> async_get_blob(BlobId id) const override {
    if (hold_blob_(id)) co_return co_await held();
    co_return co_await inner_->async_get_blob(std::move(id));
  }
  asio::awaitable<BlobResult> async_get_peer_root(std::string name) const override {
    if (name == hold_root_) co_return co_await held();
    co_return co_await inner_->async_get_peer_root(std::move(name));
  }

  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  asio::awaitable<BlobResult> held() const {
    // Named, not a temporary of the co_await (GCC 12 may destroy those twice).
    auto wait = [this](const tolvek_runtime::CancelToken& aborted) { return hold(aborted); };
    co_return co_await tolvek_runtime::run_blocking(std::move(wait));
  }
  BlobResult hold(const tolvek_runtime::CancelToken& cancel) const {
    // Registered before the lock is taken (a token already cancelled calls
    // back at once) and dropped after it is given back.
    tolvek_runtime::CancelRegistration wake = cancel.on_cancel([this] {
      std::lock_guard lock(mu_);
      woken_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++started_;
    ++running_;
    woken_.wait(lock, [&] { return cancel.is_cancelled(); });
    --running_;
    return tolvek_core::Err{tolvek_store::StoreError::BlockingTask{
        std::string(tolvek_runtime::message(tolvek_runtime::RuntimeError::kCancelled))}};
  }

  SharedPeerStorage inner_;
  std::function<bool(const BlobId&)> hold_blob_;
  std::string hold_root_;
  mutable std::mutex mu_;
  mutable std::condition_variable woken_;
  mutable int started_ = 0;
  mutable int running_ = 0;
};

}  // namespace tolvek_peer::testing
