// The seal plaintext codec: the bytes sealed for a value of a protected
// attribute, and the reading of an opened value back from them.
//
// The plaintext is the value's sortable encoding, except that a keyword is
// written as the text of the keyword (tag 0x70, "ns/name" or "name", escaped)
// because interned ids mean nothing outside one interner, and a sealed value
// cannot be written. The decoder reads one value from the front and ignores
// what follows it (the zero fill that protection pads with).
//
// Pure functions apart from interning an opened keyword into the interner's
// shared local table; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/decode_error.h"
#include "core/keyword_interner.h"
#include "core/result.h"
#include "core/value.h"
#include "core/value_type.h"

namespace tolvek_core {

class SealPlaintextError {
 public:
  enum class Kind : uint8_t { Nested, UnresolvableKeyword, Malformed, TypeMismatch };

  static SealPlaintextError Nested() { return SealPlaintextError(Kind::Nested); }
  static SealPlaintextError UnresolvableKeyword(uint64_t id) {
    SealPlaintextError e(Kind::UnresolvableKeyword);
    e.keyword_id_ = id;
    return e;
  }
  static SealPlaintextError Malformed(DecodeError inner) {
    SealPlaintextError e(Kind::Malformed);
    e.decode_ = inner;
    return e;
  }
  static SealPlaintextError TypeMismatch(ValueType declared, ValueType held) {
    SealPlaintextError e(Kind::TypeMismatch);
    e.declared_ = declared;
    e.held_ = held;
    return e;
  }

  Kind kind() const { return kind_; }
  uint64_t keyword_id() const { return keyword_id_; }
  // The wrapped decode error (meaningful for Malformed).
  const DecodeError& decode_error() const { return decode_; }
  ValueType declared() const { return declared_; }
  ValueType held() const { return held_; }

  // "sealed values cannot nest", "unresolvable keyword id 7",
  // "malformed seal plaintext: ...", "seal plaintext holds a Long where the
  // header declares Str".
  std::string display() const;

  friend bool operator==(const SealPlaintextError&, const SealPlaintextError&) = default;

 private:
  explicit SealPlaintextError(Kind k) : kind_(k) {}
  Kind kind_;
  uint64_t keyword_id_ = 0;
  DecodeError decode_ = DecodeError::Truncated();
  ValueType declared_ = ValueType::Bool;
  ValueType held_ = ValueType::Bool;
};

// The plaintext of `v`; keyword ids are resolved through `interner`.
Result<std::vector<uint8_t>, SealPlaintextError> encode_seal_plaintext(const Value& v,
                                                                       const KeywordInterner& interner);

// The value in `plaintext`, which must be of type `declared`. A keyword is
// interned with intern_local, so the result holds a base id when the
// interner knows the keyword and a local id otherwise.
Result<Value, SealPlaintextError> decode_seal_plaintext(std::span<const uint8_t> plaintext,
                                                        ValueType declared, const KeywordInterner& interner);

// The seal plaintext codec under the codec's module name.
namespace encoding {
using tolvek_core::decode_seal_plaintext;
using tolvek_core::encode_seal_plaintext;
}  // namespace encoding

}  // namespace tolvek_core
