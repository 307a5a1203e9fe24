// DecodeError: why bytes are not a sortable value or an index key.
//
// Returned by decode_escaped, decode_value and Datom::from_key; storage and
// the peer connection embed its display text in their own errors. A plain
// value.
#pragma once

#include <cstdint>
#include <string>

namespace tolvek_core {

class DecodeError {
 public:
  enum class Kind : uint8_t {
    Truncated,
    UnknownTag,
    InvalidEscape,
    InvalidUtf8,
    TrailingBytes,
    UnknownValueType
  };

  static DecodeError Truncated() { return DecodeError(Kind::Truncated, 0); }
  static DecodeError UnknownTag(uint8_t tag) { return DecodeError(Kind::UnknownTag, tag); }
  static DecodeError InvalidEscape() { return DecodeError(Kind::InvalidEscape, 0); }
  static DecodeError InvalidUtf8() { return DecodeError(Kind::InvalidUtf8, 0); }
  static DecodeError TrailingBytes() { return DecodeError(Kind::TrailingBytes, 0); }
  static DecodeError UnknownValueType(uint8_t code) { return DecodeError(Kind::UnknownValueType, code); }

  Kind kind() const { return kind_; }
  // The offending tag or value-type byte (0 for the other kinds).
  uint8_t byte() const { return byte_; }

  // "truncated sortable value", "unknown value tag 0x15", ...
  std::string display() const;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;

 private:
  DecodeError(Kind k, uint8_t b) : kind_(k), byte_(b) {}
  Kind kind_;
  uint8_t byte_;
};

}  // namespace tolvek_core
