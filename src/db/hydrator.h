// Hydrator: decides what a reader sees of each stored value of a protected
// attribute: the value (opened if sealed), nothing, a redacted stand-in, or a
// missing-key failure, as the current protection class's policies say. It
// caches opened values so that a datom matched many times is decrypted once.
// unopened_view is the same decision for a reader that opens nothing.
//
// Ownership: owns its ClassKeys (sharing the keys) and its cache. One
// hydrator per connection, shared by reference count; not copyable.
// Thread safety: hydrate and remember may be called from any number of
// threads at once. The cache mutex is held only for one lookup or one
// clear-and-insert, never while decrypting, hashing or decoding.
// unopened_view is a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/blake3.h"
#include "core/entity_id.h"
#include "core/keyword_interner.h"
#include "core/result.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/class_keys.h"
#include "db/protect_error.h"

namespace tolvek_db {

// What a reader sees of one stored value.
class Hydrated {
 public:
  enum class Kind : std::uint8_t { Value, Hidden, MissingKey };

  static Hydrated value(tolvek_core::Value v) { return Hydrated(Kind::Value, std::move(v), {}); }
  static Hydrated hidden() { return Hydrated(Kind::Hidden, {}, {}); }
  static Hydrated missing_key(tolvek_core::EntityId cls) { return Hydrated(Kind::MissingKey, {}, cls); }

  Kind kind() const { return kind_; }
  // The value to show (Kind::Value only).
  const tolvek_core::Value& get() const { return value_; }
  // The class whose key is missing (Kind::MissingKey only).
  tolvek_core::EntityId missing_class() const { return class_; }

  friend bool operator==(const Hydrated&, const Hydrated&) = default;

 private:
  Hydrated(Kind k, tolvek_core::Value v, tolvek_core::EntityId cls)
      : kind_(k), value_(std::move(v)), class_(cls) {}
  Kind kind_;
  tolvek_core::Value value_;
  tolvek_core::EntityId class_;
};

class Hydrator {
 public:
  // The cache is emptied in full when an insertion finds it this full.
  static constexpr std::size_t kCacheLimit = 10'000;

  explicit Hydrator(ClassKeys keys) : keys_(std::move(keys)) {}
  Hydrator(const Hydrator&) = delete;
  Hydrator& operator=(const Hydrator&) = delete;

  // What a reader sees of `stored`, a value of `attr` on entity `entity`
  // (the outcome does not depend on the entity). Changes nothing but the
  // cache; a failure to open a value whose key is present is an error, not a
  // policy decision.
  tolvek_core::Result<Hydrated, ProtectError> hydrate(const tolvek_core::Schema& schema,
                                                      const tolvek_core::KeywordInterner& interner,
                                                      tolvek_core::EntityId attr,
                                                      tolvek_core::EntityId entity,
                                                      const tolvek_core::Value& stored) const;

  // Caches a copy of `value` under `digest`, first emptying the cache if it
  // holds kCacheLimit entries or more.
  void remember(const tolvek_core::Blake3Digest& digest, const tolvek_core::Value& value) const;

  const ClassKeys& keys() const { return keys_; }
  // Number of cached values (for diagnostics and tests).
  std::size_t cache_size() const;

 private:
  struct DigestHash {
    std::size_t operator()(const tolvek_core::Blake3Digest& d) const noexcept;
  };

  std::optional<tolvek_core::Value> cached(const tolvek_core::Blake3Digest& digest) const;

  const ClassKeys keys_;
  mutable std::mutex mu_;
  mutable std::unordered_map<tolvek_core::Blake3Digest, tolvek_core::Value, DigestHash>
      cache_;  // guarded by mu_
};

// What a reader that holds no key and applies no missing-key policy sees of
// `stored`, a value of `attr` (a pull inside a query's find): a sealed value
// stays sealed; a legacy plaintext whose current class does not pass legacy
// plaintext through becomes the redaction token Hydrator::hydrate shows
// under the Redact policy; any other value is shown as stored. Fails only
// when the current class of `attr` is not installed.
tolvek_core::Result<tolvek_core::Value, ProtectError> unopened_view(const tolvek_core::Schema& schema,
                                                                    tolvek_core::EntityId attr,
                                                                    const tolvek_core::Value& stored);

}  // namespace tolvek_db
