/*
 * Turns a value into the bytes to be sealed and reads it back. Keywords take a detour both ways:
 * encoding resolves the id to text, decoding parses the text and interns it again, so the id may
 * differ between interners while the keyword stays the same. The declared type decides whether
 * decoded text is returned as a string or as a keyword.
 */
#include "core/seal_plaintext.h"

#include "core/encoding.h"

namespace tolvek_core {

std::string SealPlaintextError::display() const {
  switch (kind_) {
    case Kind::Nested:
      return "sealed values cannot nest";
    case Kind::UnresolvableKeyword:
      return "unresolvable keyword id " + std::to_string(keyword_id_);
    case Kind::Malformed:
      return "malformed seal plaintext: " + decode_.display();
    case Kind::TypeMismatch:
      return "seal plaintext holds a " + std::string(debug_name(held_)) + " where the header declares " +
             std::string(debug_name(declared_));
  }
  return {};
}

Result<std::vector<uint8_t>, SealPlaintextError> encode_seal_plaintext(const Value& v,
                                                                       const KeywordInterner& interner) {
  std::vector<uint8_t> out;
  switch (v.kind()) {
    case Value::Kind::Sealed:
      return Err{SealPlaintextError::Nested()};
    case Value::Kind::Keyword: {
      const auto kw = interner.resolve(v.as_keyword());
      if (!kw) return Err{SealPlaintextError::UnresolvableKeyword(v.as_keyword())};
      std::string text;
      // Without a namespace no slash is written: namespace "a" and name "b" give "a/b", name "b"
      // alone gives "b".
      if (kw->namespace_) {
        text = *kw->namespace_;
        text += '/';
      }
      text += kw->name;
      // The string tag makes the decoder see a Str, which it requires where a Keyword is declared.
      out.push_back(tag::STR);
      encode_escaped(as_bytes_span(text), out);
      return out;
    }
    default:
      encode_into(v, out);
      return out;
  }
}

Result<Value, SealPlaintextError> decode_seal_plaintext(std::span<const uint8_t> plaintext,
                                                        ValueType declared, const KeywordInterner& interner) {
  auto decoded = decode_value(plaintext);
  if (!decoded.ok()) return Err{SealPlaintextError::Malformed(decoded.error())};
  Value v = std::move(decoded->value);
  // Sealed values are refused before the type is read, because the next line dereferences
  // value_type() without testing it.
  if (v.kind() == Value::Kind::Sealed) return Err{SealPlaintextError::Nested()};
  const ValueType held = *v.value_type();
  if (declared == ValueType::Keyword) {
    // A raw keyword id is refused too: ids are local to one interner.
    if (held != ValueType::Str) return Err{SealPlaintextError::TypeMismatch(declared, held)};
    return Value::Keyword(interner.intern_local(Keyword::parse(v.as_str())));
  }
  // A held Keyword ends in TypeMismatch whatever is declared: the branch above wants Str, and here
  // the declared type is not Keyword.
  if (held != declared) return Err{SealPlaintextError::TypeMismatch(declared, held)};
  return v;
}

}  // namespace tolvek_core
