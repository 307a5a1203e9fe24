// Sealed: the stored form of a value of a protected attribute.
//
// `body` is the authenticated ciphertext (ciphertext then 16-byte tag) of the
// value's seal plaintext; the header fields say which class and key epoch
// sealed it and which type the value inside has. Plain immutable data; the
// body buffer is shared, never copied.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "core/entity_id.h"
#include "core/shared_bytes.h"
#include "core/value_type.h"

namespace tolvek_core {

struct Sealed {
  EntityId class_;
  uint32_t epoch = 0;
  ValueType vtype = ValueType::Bool;
  SharedBytes body;

  // Sealed { class: EntityId(7), epoch: 1, vtype: Str, body: [1, 2] }
  std::string debug() const;
};

// Bytes in the bracketed decimal list form: [1, 2, 3]
std::string debug_bytes(const uint8_t* data, size_t size);

}  // namespace tolvek_core
