// TxFormError: why a value of a transaction form has no typed database value.
//
// Four kinds, each carrying the text that its fixed message wraps; the peer
// connection wraps the error whole and shows its display text. A plain value:
// copy freely, no shared state, any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tolvek_forms {

class TxFormError {
 public:
  enum class Kind : uint8_t {
    BadForm,            // "bad transaction form: {}"
    UnknownAttribute,   // "unknown attribute {}"
    BadEntityPosition,  // "bad entity position: {}"
    BadValue,           // "bad value {}"
  };

  static TxFormError BadForm(std::string text) { return TxFormError(Kind::BadForm, std::move(text)); }
  static TxFormError UnknownAttribute(std::string text) {
    return TxFormError(Kind::UnknownAttribute, std::move(text));
  }
  static TxFormError BadEntityPosition(std::string text) {
    return TxFormError(Kind::BadEntityPosition, std::move(text));
  }
  static TxFormError BadValue(std::string text) { return TxFormError(Kind::BadValue, std::move(text)); }

  Kind kind() const { return kind_; }
  // The text placed in the kind's message.
  const std::string& text() const { return text_; }

  // The kind's message with the text inserted.
  std::string display() const;

  friend bool operator==(const TxFormError&, const TxFormError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const TxFormError& e) { return os << e.display(); }

 private:
  TxFormError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace tolvek_forms
