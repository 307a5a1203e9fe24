// ProtectError: why sealing, opening or hydrating a protected value failed.
// Each variant has one fixed text (entity ids in decimal); the peer
// connection, the query engine and the datom scan embed it in their own.
//
// Ownership: a plain value. Thread safety: immutable; safe to share.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/entity_id.h"
#include "core/seal_plaintext.h"
#include "core/value_type.h"

namespace tolvek_db {

class ProtectError {
 public:
  enum class Kind : std::uint8_t {
    NotProtected,       // "attribute {} is not protected"
    ClassNotInstalled,  // "protection class {} is not installed"
    NoKey,              // "no key for protection class {} at epoch {}"
    NotAuthentic,       // "sealed value for class {} epoch {} did not authenticate"
    EntityScope,        // "protection class {} uses :db.protect.scope/entity, ..."
    Plaintext,          // "seal plaintext: {}"
    ValueTypeMismatch,  // "attribute {} holds {:?} values; this one is not"
    NeverSealed,        // "attribute {} was never sealed under class {}"
    // The cipher refused to seal: an encryption failure, told apart from a
    // failed open. "could not seal a value for class {} epoch {}: encryption failed"
    SealFailed,
  };

  static ProtectError not_protected(tolvek_core::EntityId attr);
  static ProtectError class_not_installed(tolvek_core::EntityId cls);
  static ProtectError no_key(tolvek_core::EntityId cls, std::uint32_t epoch);
  static ProtectError not_authentic(tolvek_core::EntityId cls, std::uint32_t epoch);
  static ProtectError entity_scope(tolvek_core::EntityId cls);
  static ProtectError plaintext(tolvek_core::SealPlaintextError inner);
  static ProtectError value_type_mismatch(tolvek_core::EntityId attr, tolvek_core::ValueType declared);
  static ProtectError never_sealed(tolvek_core::EntityId attr, tolvek_core::EntityId cls);
  static ProtectError seal_failed(tolvek_core::EntityId cls, std::uint32_t epoch);

  Kind kind() const { return kind_; }
  tolvek_core::EntityId attribute() const { return attr_; }  // NotProtected, ValueTypeMismatch, NeverSealed
  tolvek_core::EntityId class_id() const { return cls_; }    // every kind naming a class
  std::uint32_t epoch() const { return epoch_; }             // NoKey, NotAuthentic, SealFailed
  tolvek_core::ValueType value_type() const { return vtype_; }                       // ValueTypeMismatch
  const tolvek_core::SealPlaintextError& plaintext_error() const { return inner_; }  // Plaintext

  std::string display() const;
  std::string to_string() const { return display(); }

  friend bool operator==(const ProtectError&, const ProtectError&) = default;

 private:
  explicit ProtectError(Kind kind) : kind_(kind) {}

  Kind kind_;
  tolvek_core::EntityId attr_;
  tolvek_core::EntityId cls_;
  std::uint32_t epoch_ = 0;
  tolvek_core::ValueType vtype_ = tolvek_core::ValueType::Bool;
  tolvek_core::SealPlaintextError inner_ = tolvek_core::SealPlaintextError::Nested();
};

inline std::ostream& operator<<(std::ostream& os, const ProtectError& e) { return os << e.display(); }

}  // namespace tolvek_db
