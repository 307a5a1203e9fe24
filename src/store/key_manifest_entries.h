// The line-level steps of the key manifest decoder: one storage-key line,
// one class line, a count line and the hex text of a wrapped key. They are
// the pieces KeyManifest::decode is built from; callers outside it use
// KeyManifest::decode.
//
// Pure functions; results are owned by the caller; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "store/bytes.h"
#include "store/key_manifest.h"
#include "store/store_error.h"

namespace tolvek_store::key_manifest {

// StoreError::InvalidKeyManifest with `reason`.
StoreError invalid(std::string_view reason);

// A count line (unsigned 64-bit decimal); a missing or malformed line is
// "missing entry count".
tolvek_core::Result<std::uint64_t, StoreError> parse_count(std::optional<std::string_view> line);

// One storage-key line: exactly eight fields separated by single blanks.
tolvek_core::Result<StorageKey, StoreError> decode_storage_key(std::string_view line);

// One class line: class id, epoch and the rest of the line as the key id.
tolvek_core::Result<ProtectionClassKey, StoreError> decode_class_key(std::string_view line);

// Two characters a byte, each pair a base-16 byte of either case (a pair
// of "+" and a digit is that digit); none for an odd length or a bad pair.
std::optional<Bytes> unhex(std::string_view text);

}  // namespace tolvek_store::key_manifest
