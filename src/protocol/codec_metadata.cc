// Reading snapshot metadata: a length-framed schema payload and naming
// payload, the framing checked in full before either is decoded.
#include "protocol/codec.h"

namespace tolvek_protocol {

using tolvek_core::Err;

namespace {

// A 4-byte big-endian length at the front of `rest`, and the `len` bytes
// after it; Truncated when either runs past the end.
tolvek_core::Result<ByteView, CodecError> framed(ByteView& rest) {
  if (rest.size() < 4) return Err{CodecError::truncated()};
  const std::uint64_t len = (std::uint64_t{rest[0]} << 24) | (std::uint64_t{rest[1]} << 16) |
                            (std::uint64_t{rest[2]} << 8) | std::uint64_t{rest[3]};
  rest = rest.subspan(4);
  if (len > rest.size()) return Err{CodecError::truncated()};
  const ByteView body = rest.first(static_cast<std::size_t>(len));
  rest = rest.subspan(static_cast<std::size_t>(len));
  return body;
}

}  // namespace

tolvek_core::Result<DecodedMetadata, CodecError> decode_metadata(ByteView payload) {
  ByteView rest = payload;
  TOLVEK_TRY(const ByteView schema_bytes, framed(rest));
  TOLVEK_TRY(const ByteView naming_bytes, framed(rest));
  if (!rest.empty()) return Err{CodecError::trailing_bytes()};
  TOLVEK_TRY(DecodedSchema schema, decode_schema(schema_bytes));
  TOLVEK_TRY(tolvek_core::KeywordInterner interner, decode_naming(naming_bytes));
  return DecodedMetadata{std::move(schema.schema), std::move(schema.idents), std::move(interner)};
}

}  // namespace tolvek_protocol
