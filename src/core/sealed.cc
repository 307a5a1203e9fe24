/*
 * Prints a sealed value's header fields and raw body bytes without opening it.
 */
#include "core/sealed.h"

namespace tolvek_core {

// With size 0 `data` is not read, so the null pointer of an empty body is fine and gives [].
std::string debug_bytes(const uint8_t* data, size_t size) {
  std::string out = "[";
  for (size_t i = 0; i < size; ++i) {
    if (i) out += ", ";
    out += std::to_string(data[i]);
  }
  out += ']';
  return out;
}

std::string Sealed::debug() const {
  std::string out = "Sealed { class: ";
  out += class_.debug();
  out += ", epoch: ";
  out += std::to_string(epoch);
  out += ", vtype: ";
  out += debug_name(vtype);
  out += ", body: ";
  out += debug_bytes(body.data(), body.size());
  out += " }";
  return out;
}

}  // namespace tolvek_core
