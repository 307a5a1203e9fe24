#include "db/hydrator.h"

#include <cstring>

#include "core/protection.h"
#include "db/protect.h"
#include "db/protect_digest.h"

namespace tolvek_db {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_core::MissingKeyPolicy;
using tolvek_core::Value;

namespace {

// Redact shows `redacted`; Hide leaves the datom out; Error fails the read
// for `current`.
Hydrated apply_missing_key_policy(MissingKeyPolicy policy, EntityId current, Value redacted) {
  switch (policy) {
    case MissingKeyPolicy::Redact:
      return Hydrated::value(std::move(redacted));
    case MissingKeyPolicy::Hide:
      return Hydrated::hidden();
    case MissingKeyPolicy::Error:
      break;
  }
  return Hydrated::missing_key(current);
}

// The protection class `attr` is under now.
struct CurrentClass {
  EntityId id;
  const tolvek_core::ProtectionClass* cls;  // borrowed from the schema
};

// None when `attr` is not protected now; fails when its class is not
// installed.
tolvek_core::Result<std::optional<CurrentClass>, ProtectError> current_class(
    const tolvek_core::Schema& schema, EntityId attr) {
  const auto current = schema.protection(attr).current_class();
  if (!current) return std::optional<CurrentClass>();
  const auto* cls = schema.class_(*current);
  if (cls == nullptr) return Err{ProtectError::class_not_installed(*current)};
  return std::optional<CurrentClass>(CurrentClass{*current, cls});
}

// The stand-in for `stored`, a legacy plaintext of `attr` that `current`
// does not let a reader see: its redaction token in sealed form, so that it
// renders as any sealed value does and equal plaintexts stay equal.
Value redacted_legacy(const tolvek_core::Schema& schema, EntityId attr, const CurrentClass& current,
                      const Value& stored) {
  const auto* a = schema.get(attr);
  const auto token = protect::redaction_token(attr, stored);
  tolvek_core::Sealed redacted;
  redacted.class_ = current.id;
  redacted.epoch = current.cls->current_epoch;
  redacted.vtype = a != nullptr ? a->value_type : tolvek_core::ValueType::Str;
  redacted.body = tolvek_core::SharedBytes::copy_of(token);
  return Value::Sealed(redacted);
}

}  // namespace

tolvek_core::Result<Value, ProtectError> unopened_view(const tolvek_core::Schema& schema, EntityId attr,
                                                       const Value& stored) {
  if (stored.kind() == Value::Kind::Sealed) return stored;
  TOLVEK_TRY(const auto current, current_class(schema, attr));
  if (!current || current->cls->legacy_plaintext == tolvek_core::LegacyPlaintextPolicy::PassThrough) {
    return stored;
  }
  return redacted_legacy(schema, attr, *current, stored);
}

std::size_t Hydrator::DigestHash::operator()(const tolvek_core::Blake3Digest& d) const noexcept {
  // The digest is uniformly distributed already; any 8 bytes of it will do.
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

tolvek_core::Result<Hydrated, ProtectError> Hydrator::hydrate(const tolvek_core::Schema& schema,
                                                              const tolvek_core::KeywordInterner& interner,
                                                              EntityId attr, EntityId /*entity*/,
                                                              const Value& stored) const {
  TOLVEK_TRY(const auto current, current_class(schema, attr));
  if (!current) return Hydrated::value(stored);  // not protected now: shown as stored
  const tolvek_core::ProtectionClass& cls = *current->cls;

  if (stored.kind() != Value::Kind::Sealed) {
    // A legacy plaintext, stored before the attribute was protected.
    if (keys_.find(current->id, cls.current_epoch) != nullptr ||
        cls.legacy_plaintext == tolvek_core::LegacyPlaintextPolicy::PassThrough) {
      return Hydrated::value(stored);
    }
    if (cls.on_missing_key != MissingKeyPolicy::Redact) {
      return apply_missing_key_policy(cls.on_missing_key, current->id, Value());
    }
    return Hydrated::value(redacted_legacy(schema, attr, *current, stored));
  }

  const tolvek_core::Sealed sealed = stored.as_sealed();
  if (keys_.find(sealed.class_, sealed.epoch) == nullptr) {
    // The policy is always the current class's, even for a value sealed
    // under an older class.
    return apply_missing_key_policy(cls.on_missing_key, current->id, stored);
  }

  const auto digest = protect::hydration_cache_key(attr, sealed);
  if (auto hit = cached(digest)) return Hydrated::value(std::move(*hit));

  auto opened = protect::open_value(schema, keys_, attr, sealed, interner);
  if (!opened.ok()) return Err{std::move(opened).error()};
  remember(digest, *opened);
  return Hydrated::value(std::move(opened).value());
}

std::optional<Value> Hydrator::cached(const tolvek_core::Blake3Digest& digest) const {
  std::lock_guard lock(mu_);
  auto it = cache_.find(digest);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void Hydrator::remember(const tolvek_core::Blake3Digest& digest, const Value& value) const {
  std::lock_guard lock(mu_);
  // Wholesale clearing needs no per-entry bookkeeping; the cache refills.
  if (cache_.size() >= kCacheLimit) cache_.clear();
  cache_.insert_or_assign(digest, value);
}

std::size_t Hydrator::cache_size() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

}  // namespace tolvek_db
