// Sealing and opening the values of protected attributes.
//
// A value of a protected attribute is stored as a Sealed value: its seal
// plaintext, zero-filled to the class's padding, sealed deterministically
// under the key of the attribute's current protection class. The associated
// data binds the class key's id and epoch, the attribute and the value type,
// so a body cannot be replayed under another attribute, epoch or type.
//
// Ownership: inputs are borrowed for the call. Thread safety: pure functions
// (apart from interning opened keywords into the interner's local table,
// which is synchronised); safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/entity_id.h"
#include "core/keyword_interner.h"
#include "core/result.h"
#include "core/schema.h"
#include "core/sealed.h"
#include "core/value.h"
#include "core/value_type.h"
#include "db/class_keys.h"
#include "db/protect_error.h"

namespace tolvek_db::protect {

// "tolvek/seal-v1", the key id's UTF-8 bytes (no length prefix), the epoch
// (4 bytes big-endian), the attribute (8 bytes big-endian) and the value
// type code: 27 bytes plus the key id.
std::vector<std::uint8_t> seal_aad(std::string_view key_id, std::uint32_t epoch, tolvek_core::EntityId attr,
                                   tolvek_core::ValueType vtype);

// Appends zero bytes up to the next multiple of `padding`; nothing when it is
// absent or 0, when the length is already a multiple, or when empty.
void pad(std::vector<std::uint8_t>& plaintext, std::optional<std::uint32_t> padding);

// Seals `value` for `attr` under the key of its current class at the class's
// current epoch.
tolvek_core::Result<tolvek_core::Sealed, ProtectError> seal_value(
    const tolvek_core::Schema& schema, const ClassKeys& keys, tolvek_core::EntityId attr,
    const tolvek_core::Value& value, const tolvek_core::KeywordInterner& interner);

// Opens `sealed`, stored under `attr`, with the key of its class and epoch.
tolvek_core::Result<tolvek_core::Value, ProtectError> open_value(
    const tolvek_core::Schema& schema, const ClassKeys& keys, tolvek_core::EntityId attr,
    const tolvek_core::Sealed& sealed, const tolvek_core::KeywordInterner& interner);

}  // namespace tolvek_db::protect
