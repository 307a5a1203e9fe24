/*
 * Seals a value for storage under its attribute's protection class, and opens it again. Both
 * directions run their schema checks before looking up a key, then build the associated data
 * through seal_aad; a body opens only if those bytes match the ones it was sealed with. Sealing
 * takes class and epoch from the schema, while opening takes them from the sealed header. No state
 * is kept between calls, and failures come back as a ProtectError.
 */
#include "db/protect.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "crypt/seal.h"

namespace tolvek_db::protect {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_core::ProtectionScope;
using tolvek_core::Value;
using tolvek_core::ValueType;

namespace {

constexpr std::string_view kSealLabel = "tolvek/seal-v1";

// Plaintext of a protected value: zeroed before its memory is returned.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  ~WipedBytes() {
    // explicit_bzero is used because a plain memset right before the free may be optimised away.
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

// An attribute the schema does not know counts as Str.
ValueType declared_type(const tolvek_core::Schema& schema, EntityId attr) {
  const auto* a = schema.get(attr);
  return a != nullptr ? a->value_type : ValueType::Str;
}

bool has_declared_type(const Value& v, ValueType declared) {
  // A sealed value passes when its header declares the type; it then fails
  // later as nested.
  if (v.kind() == Value::Kind::Sealed) return v.sealed_vtype() == declared;
  return v.value_type() == declared;
}

}  // namespace

std::vector<std::uint8_t> seal_aad(std::string_view key_id, std::uint32_t epoch, EntityId attr,
                                   ValueType vtype) {
  // Sized up front and filled in place (also keeps GCC 12's
  // -Wstringop-overflow false positive on vector::insert away).
  std::vector<std::uint8_t> out(kSealLabel.size() + key_id.size() + 13);
  std::uint8_t* p = out.data();
  std::memcpy(p, kSealLabel.data(), kSealLabel.size());
  p += kSealLabel.size();
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!key_id.empty()) std::memcpy(p, key_id.data(), key_id.size());
  p += key_id.size();
  // Most significant byte first: epoch 258 becomes 00 00 01 02. With 8 attribute bytes and 1 type
  // byte this fills the 13 extra bytes exactly.
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(epoch >> shift);
  for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(attr.raw() >> shift);
  *p = tolvek_core::code(vtype);
  return out;
}

void pad(std::vector<std::uint8_t>& plaintext, std::optional<std::uint32_t> padding) {
  if (!padding || *padding == 0 || plaintext.empty()) return;
  // With padding 16, 20 bytes leave a remainder of 4, so 12 zeros bring the length to 32.
  const std::size_t rem = plaintext.size() % *padding;
  if (rem != 0) plaintext.resize(plaintext.size() + (*padding - rem), 0);
}

tolvek_core::Result<tolvek_core::Sealed, ProtectError> seal_value(
    const tolvek_core::Schema& schema, const ClassKeys& keys, EntityId attr, const Value& value,
    const tolvek_core::KeywordInterner& interner) {
  const auto cls_id = schema.protection(attr).current_class();
  if (!cls_id) return Err{ProtectError::not_protected(attr)};
  const auto* cls = schema.class_(*cls_id);
  if (cls == nullptr) return Err{ProtectError::class_not_installed(*cls_id)};
  if (cls->scope == ProtectionScope::Entity) return Err{ProtectError::entity_scope(*cls_id)};

  const ValueType declared = declared_type(schema, attr);
  if (!has_declared_type(value, declared)) return Err{ProtectError::value_type_mismatch(attr, declared)};

  // One epoch serves the key lookup, the associated data and the header, since open_value rebuilds
  // the first two from the header.
  const std::uint32_t epoch = cls->current_epoch;
  const auto* key = keys.find(*cls_id, epoch);
  if (key == nullptr) return Err{ProtectError::no_key(*cls_id, epoch)};

  auto encoded = tolvek_core::encode_seal_plaintext(value, interner);
  if (!encoded.ok()) return Err{ProtectError::plaintext(encoded.error())};
  WipedBytes plaintext{std::move(encoded).value()};
  pad(plaintext.bytes, cls->padding);

  const auto aad = seal_aad(cls->key_id, epoch, attr, declared);
  auto body = tolvek_crypt::seal_deterministic(*key, aad, plaintext.bytes);
  if (!body.ok()) return Err{ProtectError::seal_failed(*cls_id, epoch)};

  tolvek_core::Sealed out;
  out.class_ = *cls_id;
  out.epoch = epoch;
  out.vtype = declared;
  out.body = tolvek_core::SharedBytes::copy_of(*body);
  return out;
}

tolvek_core::Result<Value, ProtectError> open_value(const tolvek_core::Schema& schema, const ClassKeys& keys,
                                                    EntityId attr, const tolvek_core::Sealed& sealed,
                                                    const tolvek_core::KeywordInterner& interner) {
  // The whole history counts, not just the current class, so a value sealed before the attribute
  // changed class can still be opened.
  const auto& entries = schema.protection(attr).entries;
  const bool ever_named = std::any_of(entries.begin(), entries.end(),
                                      [&](const auto& change) { return change.class_ == sealed.class_; });
  if (!ever_named) return Err{ProtectError::never_sealed(attr, sealed.class_)};

  const auto* cls = schema.class_(sealed.class_);
  if (cls == nullptr) return Err{ProtectError::class_not_installed(sealed.class_)};
  if (cls->scope == ProtectionScope::Entity) return Err{ProtectError::entity_scope(sealed.class_)};

  // Uses the header's epoch, not the class's current one: older values open as long as keys still
  // holds their epoch's key.
  const auto* key = keys.find(sealed.class_, sealed.epoch);
  if (key == nullptr) return Err{ProtectError::no_key(sealed.class_, sealed.epoch)};

  // The key id comes from the schema, so changing a class's key id makes bodies sealed under the
  // old one fail here.
  const auto aad = seal_aad(cls->key_id, sealed.epoch, attr, sealed.vtype);
  auto opened = tolvek_crypt::open_deterministic(*key, aad, sealed.body.span());
  if (!opened.ok()) return Err{ProtectError::not_authentic(sealed.class_, sealed.epoch)};
  WipedBytes plaintext{std::move(opened).value()};

  // The zero fill is still attached here; the decoder receives the padded length.
  auto value = tolvek_core::decode_seal_plaintext(plaintext.bytes, sealed.vtype, interner);
  if (!value.ok()) return Err{ProtectError::plaintext(value.error())};
  return std::move(value).value();
}

}  // namespace tolvek_db::protect
