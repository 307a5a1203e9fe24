// CodecError: why a wire payload could not be decoded.
//
// The one error type of the payload codec. Each kind has one fixed display
// text (beside it below); that text is the whole message that callers wrap
// (the connection, client and Python error layers show it unchanged).
// InvalidField carries the name of the offending field, always one of the
// fixed names in `codec_field`.
//
// Ownership: a plain value; the field name points at static text.
// Thread-safety: immutable; safe to copy and share across threads.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tolvek_protocol {

// The field names InvalidField reports.
namespace codec_field {
inline constexpr std::string_view kValueType = "value type";
inline constexpr std::string_view kInternerKeyword = "interner keyword";
inline constexpr std::string_view kIdentKeyword = "ident keyword";
inline constexpr std::string_view kCardinality = "cardinality";
inline constexpr std::string_view kUnique = "unique";
inline constexpr std::string_view kProtectionClassKey = "protection class key";
inline constexpr std::string_view kProtectionAlgorithm = "protection algorithm";
inline constexpr std::string_view kProtectionScope = "protection scope";
inline constexpr std::string_view kOnMissingKeyPolicy = "on-missing-key policy";
inline constexpr std::string_view kLegacyPlaintextPolicy = "legacy-plaintext policy";
}  // namespace codec_field

class CodecError {
 public:
  // In declaration order; the order is part of the vocabulary.
  enum class Kind : std::uint8_t {
    Truncated,         // "truncated wire payload"
    UnknownTag,        // "unknown wire tag {:#x}" (7 prints as 0x7)
    InvalidIntern,     // "invalid intern reference {}"
    InvalidUtf8,       // "invalid UTF-8 string"
    UnknownKeywordId,  // "keyword id {} is not interned"
    LengthOutOfRange,  // "wire length out of range"
    TrailingBytes,     // "trailing bytes after wire payload"
    InvalidField,      // "invalid wire field: {}"
    SchemaTooNew,      // "schema format {} is newer than this build understands; ..."
  };

  static CodecError truncated() { return CodecError(Kind::Truncated); }
  static CodecError unknown_tag(std::uint8_t tag) {
    CodecError e(Kind::UnknownTag);
    e.number_ = tag;
    return e;
  }
  static CodecError invalid_intern(std::uint64_t n) {
    CodecError e(Kind::InvalidIntern);
    e.number_ = n;
    return e;
  }
  static CodecError invalid_utf8() { return CodecError(Kind::InvalidUtf8); }
  static CodecError unknown_keyword_id(std::uint64_t id) {
    CodecError e(Kind::UnknownKeywordId);
    e.number_ = id;
    return e;
  }
  static CodecError length_out_of_range() { return CodecError(Kind::LengthOutOfRange); }
  static CodecError trailing_bytes() { return CodecError(Kind::TrailingBytes); }
  // `field` must be static text, one of `codec_field`.
  static CodecError invalid_field(std::string_view field) {
    CodecError e(Kind::InvalidField);
    e.field_ = field;
    return e;
  }
  static CodecError schema_too_new(std::uint64_t format) {
    CodecError e(Kind::SchemaTooNew);
    e.number_ = format;
    return e;
  }

  Kind kind() const { return kind_; }
  // The tag byte (UnknownTag), intern number (InvalidIntern), keyword id
  // (UnknownKeywordId) or schema format (SchemaTooNew); 0 for other kinds.
  std::uint64_t number() const { return number_; }
  // The field name of InvalidField; empty for other kinds.
  std::string_view field() const { return field_; }

  // The fixed message, filled with the payload.
  std::string display() const;
  std::string to_string() const { return display(); }
  // The developer form: the kind's name with its payload, e.g.
  // "UnknownTag(64)" or "InvalidField(\"value type\")".
  std::string debug() const;

  friend bool operator==(const CodecError& a, const CodecError& b) {
    return a.kind_ == b.kind_ && a.number_ == b.number_ && a.field_ == b.field_;
  }

 private:
  explicit CodecError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t number_ = 0;
  std::string_view field_;
};

inline std::ostream& operator<<(std::ostream& os, const CodecError& e) { return os << e.display(); }

}  // namespace tolvek_protocol
