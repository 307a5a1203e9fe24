/*
 * Builds protection errors and renders them as text. Each factory sets the kind and the fields
 * that kind uses, leaving the others at their defaults; equality compares every field, so two
 * errors match when the same factory built them from equal arguments. The text is chosen by kind
 * and filled from those fields.
 */
#include "db/protect_error.h"

namespace tolvek_db {

using tolvek_core::EntityId;

ProtectError ProtectError::not_protected(EntityId attr) {
  ProtectError e(Kind::NotProtected);
  e.attr_ = attr;
  return e;
}

ProtectError ProtectError::class_not_installed(EntityId cls) {
  ProtectError e(Kind::ClassNotInstalled);
  e.cls_ = cls;
  return e;
}

ProtectError ProtectError::no_key(EntityId cls, std::uint32_t epoch) {
  ProtectError e(Kind::NoKey);
  e.cls_ = cls;
  e.epoch_ = epoch;
  return e;
}

// open_value reports any failed open this way, so a wrong key and an altered body look the same.
ProtectError ProtectError::not_authentic(EntityId cls, std::uint32_t epoch) {
  ProtectError e(Kind::NotAuthentic);
  e.cls_ = cls;
  e.epoch_ = epoch;
  return e;
}

ProtectError ProtectError::entity_scope(EntityId cls) {
  ProtectError e(Kind::EntityScope);
  e.cls_ = cls;
  return e;
}

// Wraps failures of both encoding and decoding; the attribute, class and epoch are not recorded.
ProtectError ProtectError::plaintext(tolvek_core::SealPlaintextError inner) {
  ProtectError e(Kind::Plaintext);
  e.inner_ = inner;
  return e;
}

// Keeps the declared type only; the type the value had is not carried.
ProtectError ProtectError::value_type_mismatch(EntityId attr, tolvek_core::ValueType declared) {
  ProtectError e(Kind::ValueTypeMismatch);
  e.attr_ = attr;
  e.vtype_ = declared;
  return e;
}

ProtectError ProtectError::never_sealed(EntityId attr, EntityId cls) {
  ProtectError e(Kind::NeverSealed);
  e.attr_ = attr;
  e.cls_ = cls;
  return e;
}

ProtectError ProtectError::seal_failed(EntityId cls, std::uint32_t epoch) {
  ProtectError e(Kind::SealFailed);
  e.cls_ = cls;
  e.epoch_ = epoch;
  return e;
}

std::string ProtectError::display() const {
  // Rendered before the switch whatever the kind, so fields the kind does not use are formatted
  // from their defaults and then dropped.
  const std::string attr = attr_.display();
  const std::string cls = cls_.display();
  const std::string epoch = std::to_string(epoch_);
  switch (kind_) {
    case Kind::NotProtected:
      return "attribute " + attr + " is not protected";
    case Kind::ClassNotInstalled:
      return "protection class " + cls + " is not installed";
    case Kind::NoKey:
      return "no key for protection class " + cls + " at epoch " + epoch;
    case Kind::NotAuthentic:
      return "sealed value for class " + cls + " epoch " + epoch + " did not authenticate";
    case Kind::EntityScope:
      return "protection class " + cls + " uses :db.protect.scope/entity, which this build cannot seal";
    case Kind::Plaintext:
      return "seal plaintext: " + inner_.display();
    case Kind::ValueTypeMismatch:
      return "attribute " + attr + " holds " + std::string(tolvek_core::debug_name(vtype_)) +
             " values; this one is not";
    case Kind::NeverSealed:
      return "attribute " + attr + " was never sealed under class " + cls;
    case Kind::SealFailed:
      return "could not seal a value for class " + cls + " epoch " + epoch + ": encryption failed";
  }
  // Reached only if kind_ holds no listed enumerator; without a default case, compilers can warn
  // when a new kind lacks its text.
  return "unknown protection error";
}

}  // namespace tolvek_db
