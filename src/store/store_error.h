// StoreError: the one error type of all storage code.
//
// One alternative per failure, each a small struct named for it and holding
// what the failure carries; `display()` renders the fixed message of the
// alternative filled with that payload. Outer components wrap a StoreError
// and show its display text rather than re-describing it.
//
// A plain value type: copyable, no shared state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <type_traits>
#include <variant>

#include "crypt/crypt_error.h"
#include "crypt/key_id.h"
#include "store/blob_id.h"
#include "store/io_error.h"

namespace tolvek_store {

class StoreError {
 public:
  // "store I/O failed: {}"
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // "blob content did not match digest {}" (the id that was asked for)
  struct DigestMismatch {
    BlobId id;
    friend bool operator==(const DigestMismatch&, const DigestMismatch&) = default;
  };
  // "reachable blob is missing: {}"
  struct MissingBlob {
    BlobId id;
    friend bool operator==(const MissingBlob&, const MissingBlob&) = default;
  };
  // "encrypted blob requires unavailable storage-key epoch {}"
  struct MissingKeyEpoch {
    std::uint32_t epoch;
    friend bool operator==(const MissingKeyEpoch&, const MissingKeyEpoch&) = default;
  };
  // "encrypted blob failed: {}"
  struct Crypt {
    tolvek_crypt::CryptError error;
    friend bool operator==(const Crypt&, const Crypt&) = default;
  };
  // "storage key unavailable: {}"
  struct KeyUnavailable {
    tolvek_crypt::KeyError error;
    friend bool operator==(const KeyUnavailable&, const KeyUnavailable&) = default;
  };
  // "database {:?} is encrypted under key {}; no storage key is configured"
  struct NoStorageKey {
    std::string db_name;
    tolvek_crypt::KeyId kek;  // the key-encryption key
    friend bool operator==(const NoStorageKey&, const NoStorageKey&) = default;
  };
  // "invalid key manifest: {}"
  struct InvalidKeyManifest {
    std::string reason;
    friend bool operator==(const InvalidKeyManifest&, const InvalidKeyManifest&) = default;
  };
  // "key manifest format {} is newer than supported format {}"
  struct KeyManifestTooNew {
    std::uint32_t format;
    std::uint32_t supported;
    friend bool operator==(const KeyManifestTooNew&, const KeyManifestTooNew&) = default;
  };
  // "unsupported storage encryption algorithm {:?}"
  struct UnsupportedAlgorithm {
    std::string algorithm;
    friend bool operator==(const UnsupportedAlgorithm&, const UnsupportedAlgorithm&) = default;
  };
  // "invalid root name {:?}"
  struct InvalidRootName {
    std::string name;
    friend bool operator==(const InvalidRootName&, const InvalidRootName&) = default;
  };
  // "store blocking task failed: {}" (the display text of the failed job)
  struct BlockingTask {
    std::string message;
    friend bool operator==(const BlockingTask&, const BlockingTask&) = default;
  };
  // "the transactor's local storage at {} is not reachable from this process"
  struct LocalStorageUnreachable {
    std::filesystem::path path;
    friend bool operator==(const LocalStorageUnreachable&, const LocalStorageUnreachable&) = default;
  };
  // "PostgreSQL store failed: {}" (the client's own error text)
  struct Postgres {
    std::string message;
    friend bool operator==(const Postgres&, const Postgres&) = default;
  };
  // "PostgreSQL connection pool failed: {}"
  struct Pool {
    std::string message;
    friend bool operator==(const Pool&, const Pool&) = default;
  };
  // "PostgreSQL connection pool configuration failed: {}"
  struct PoolConfig {
    std::string message;
    friend bool operator==(const PoolConfig&, const PoolConfig&) = default;
  };
  // "cannot load native certificate roots for PostgreSQL TLS: {}"
  struct TlsRoots {
    std::string reason;
    friend bool operator==(const TlsRoots&, const TlsRoots&) = default;
  };

  // In declaration order.
  using Variant =
      std::variant<Io, DigestMismatch, MissingBlob, MissingKeyEpoch, Crypt, KeyUnavailable, NoStorageKey,
                   InvalidKeyManifest, KeyManifestTooNew, UnsupportedAlgorithm, InvalidRootName, BlockingTask,
                   LocalStorageUnreachable, Postgres, Pool, PoolConfig, TlsRoots>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> StoreError(V&& alternative)
      : v_(std::forward<V>(alternative)) {}

  const Variant& variant() const { return v_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  // The alternative if it is a V, else null.
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  std::string display() const;
  std::string to_string() const { return display(); }

  friend bool operator==(const StoreError&, const StoreError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const StoreError& e) { return os << e.display(); }

 private:
  Variant v_;
};

}  // namespace tolvek_store
