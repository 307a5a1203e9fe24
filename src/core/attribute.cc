/*
 * Renders an attribute definition as one line of debug text, spelling the enums through
 * debug_name.
 */
#include "core/attribute.h"

namespace tolvek_core {

// Whatever is not One prints as "Many", so a further enumerator would need its own branch.
std::string_view debug_name(Cardinality c) { return c == Cardinality::One ? "One" : "Many"; }
std::string_view debug_name(Unique u) { return u == Unique::Identity ? "Identity" : "Value"; }

std::string Attribute::debug() const {
  std::string out = "Attribute { id: ";
  out += id.debug();
  out += ", value_type: ";
  out += debug_name(value_type);
  out += ", cardinality: ";
  out += debug_name(cardinality);
  out += ", unique: ";
  // Tested before the dereference: Identity prints as Some(Identity), an absent value as None.
  if (unique) {
    out += "Some(";
    out += debug_name(*unique);
    out += ')';
  } else {
    out += "None";
  }
  out += is_component ? ", is_component: true" : ", is_component: false";
  out += indexed ? ", indexed: true" : ", indexed: false";
  out += no_history ? ", no_history: true }" : ", no_history: false }";
  return out;
}

}  // namespace tolvek_core
