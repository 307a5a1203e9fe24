// Byte strings as storage reads and returns them.
//
// `Bytes` owns a copy (a segment key, a record being built); `SharedBytes`
// is an immutable shared buffer, the form in which stores hand out blobs
// and roots (the segment cache keeps the very buffer a store read into);
// `ByteView` borrows the caller's buffer for the duration of one call.
// Bytes and ByteView are plain value types; SharedBytes copies may be used
// from any thread (see core/shared_bytes.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/shared_bytes.h"

namespace tolvek_store {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = tolvek_core::SharedBytes;
using ByteView = std::span<const std::uint8_t>;

// Views the bytes of a text; handy for callers that hold records as strings.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Views bytes as text (no validation; callers check UTF-8 first when needed).
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tolvek_store
