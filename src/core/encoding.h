// The order-preserving, self-delimiting byte encoding of values.
//
// A value encodes as one tag byte and its payload (multi-byte numbers
// big-endian); text, byte strings and sealed bodies as escaped strings (each
// 0x00 written 0x00 0xFF, ended by 0x00 0x00). Comparing two encodings with
// memcmp (shorter prefix first) answers as Value's own order does, so index
// maps keyed by these bytes hold datoms in datom order.
//
// Encoders append to a caller-supplied buffer (std::vector<uint8_t> or
// std::string) so that hot loops can reuse one buffer. Decoders allocate
// only for text, byte-string and sealed-body payloads. Pure functions, safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode_error.h"
#include "core/result.h"
#include "core/value.h"

namespace tolvek_core {

namespace tag {
constexpr uint8_t BOOL = 0x10;
constexpr uint8_t LONG = 0x20;
constexpr uint8_t DOUBLE = 0x30;
constexpr uint8_t INSTANT = 0x40;
constexpr uint8_t UUID = 0x50;
constexpr uint8_t KEYWORD = 0x60;
constexpr uint8_t STR = 0x70;
constexpr uint8_t BYTES = 0x80;
constexpr uint8_t REF = 0x90;
constexpr uint8_t SEALED = 0xA0;
}  // namespace tag

// Appends the sortable encoding of `v`.
void encode_into(const Value& v, std::vector<uint8_t>& out);
void encode_into(const Value& v, std::string& out);

// The sortable encoding of `v` in a new buffer.
std::vector<uint8_t> encode_value(const Value& v);

// Appends the escaped form of `bytes` with its terminator.
void encode_escaped(std::span<const uint8_t> bytes, std::vector<uint8_t>& out);
void encode_escaped(std::span<const uint8_t> bytes, std::string& out);

struct DecodedBytes {
  std::vector<uint8_t> bytes;
  size_t consumed;  // including both terminator bytes
};

// Reads one escaped string from the front of `in`.
Result<DecodedBytes, DecodeError> decode_escaped(std::span<const uint8_t> in);

struct DecodedValue {
  Value value;
  size_t consumed;
};

// Reads one value from the front of `in`; bytes after it are not examined
// (a caller that needs the value to fill its input checks `consumed`).
Result<DecodedValue, DecodeError> decode_value(std::span<const uint8_t> in);

inline std::span<const uint8_t> as_bytes_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The codec under its module name: encoding::encode_value and so on.
namespace encoding {
using tolvek_core::decode_escaped;
using tolvek_core::decode_value;
using tolvek_core::encode_escaped;
using tolvek_core::encode_value;
}  // namespace encoding

}  // namespace tolvek_core
