// Test helper: hexadecimal text to bytes (blanks ignored) and back.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/hex.h"
#include "core/blake3.h"

namespace tolvek_crypt_test {

using tolvek_test::unhex;

inline std::string hex(const std::vector<std::uint8_t>& bytes) { return tolvek_core::to_hex(bytes); }

}  // namespace tolvek_crypt_test
