// The payload codec: the compact binary form in which EDN values, datom
// lists, keyword naming lists, schemas and snapshot metadata travel inside
// the protocol's bytes fields and in composite values.
//
// A payload has no header of its own; the field that carries it fixes its
// kind. Every text in one payload goes through that payload's intern table.
// Only EDN values are ever written; the other kinds are only read. Every
// decoder consumes its whole input, and answers its whole result or the
// first CodecError it meets (the one exception: keywords that decode_datoms
// interned before an error stay in the caller's interner).
//
// Limits: values nested more than tolvek_edn::kMaxNestingDepth deep
// (containers and tags; a scalar has depth 0) fail with
// CodecError::LengthOutOfRange instead of exhausting the stack; any value
// encodes. A count read from a payload never decides an allocation alone:
// collections reserve at most kMaxReservedElements up front, datom lists
// kMaxReservedDatoms and protection timelines kMaxReservedTimelineEntries.
//
// Ownership: results are owned by the caller; decoders keep no reference to
// their input. Thread-safety: every function is safe to call from any thread;
// decode_datoms needs exclusive use of the interner it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/datom.h"
#include "core/keyword_interner.h"
#include "core/result.h"
#include "core/schema.h"
#include "db/idents.h"
#include "edn/edn.h"
#include "protocol/codec_error.h"

namespace tolvek_protocol {

using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxReservedElements = 4096;
inline constexpr std::size_t kMaxReservedDatoms = 65536;
inline constexpr std::size_t kMaxReservedTimelineEntries = 1024;

// What a schema payload describes: attributes, protection classes and
// timelines (no built-in attributes, docs or retired attributes), and idents.
struct DecodedSchema {
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
};

// A published snapshot's metadata: its schema and its keyword naming.
struct DecodedMetadata {
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
  tolvek_core::KeywordInterner interner;
};

// The payload of one EDN value. Never fails.
std::vector<std::uint8_t> encode_edn(const tolvek_edn::Edn& value);

// One EDN value. Maps come out sorted by key (entries with equal keys kept,
// in payload order), sets sorted and without repeated elements.
tolvek_core::Result<tolvek_edn::Edn, CodecError> decode_edn(ByteView payload);

// Which transaction entities decode_datoms accepts. Datoms that go into an
// index need tx_fits_key (their transaction word must fit 64 bits); datoms
// that are only shown to a reader may carry any transaction entity.
enum class TxRange : std::uint8_t { Keyable, Any };

// A datom list, in payload order. Keyword values are interned into
// `interner` (base table), which grows. With TxRange::Keyable a datom whose
// transaction entity does not fit an index key fails with
// CodecError::LengthOutOfRange.
tolvek_core::Result<std::vector<tolvek_core::Datom>, CodecError> decode_datoms(
    ByteView payload, tolvek_core::KeywordInterner& interner, TxRange range = TxRange::Keyable);

// A keyword naming list: a fresh interner holding the keywords, the first
// distinct one with id 0, the next with id 1, and so on.
tolvek_core::Result<tolvek_core::KeywordInterner, CodecError> decode_naming(ByteView payload);

// A schema payload, legacy or versioned (formats 0 to 2).
tolvek_core::Result<DecodedSchema, CodecError> decode_schema(ByteView payload);

// A metadata payload: a length-framed schema payload and naming payload. The
// framing is checked in full before either inner payload is decoded.
tolvek_core::Result<DecodedMetadata, CodecError> decode_metadata(ByteView payload);

// The same decoders over the bytes of a text (a protocol bytes field).
inline ByteView payload_bytes(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace tolvek_protocol
