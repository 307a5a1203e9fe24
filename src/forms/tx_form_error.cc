/*
 * Builds an error's message by putting its stored text after a prefix chosen by kind: BadValue
 * with "x" gives "bad value x".
 */
#include "forms/tx_form_error.h"

namespace tolvek_forms {

std::string TxFormError::display() const {
  switch (kind_) {
    case Kind::BadForm:
      return "bad transaction form: " + text_;
    case Kind::UnknownAttribute:
      return "unknown attribute " + text_;
    case Kind::BadEntityPosition:
      return "bad entity position: " + text_;
    case Kind::BadValue:
      return "bad value " + text_;
  }
  return text_;
}

}  // namespace tolvek_forms
