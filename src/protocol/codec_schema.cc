// Reading schema payloads: attribute and ident records, and for format 2 the
// protection classes and timelines.
#include "protocol/codec_schema.h"

#include <algorithm>

#include "protocol/codec.h"

namespace tolvek_protocol {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_core::Result;

namespace {

// The first varint of a versioned schema payload.
constexpr std::uint64_t kVersionedMarker = UINT64_MAX;
// Formats 0 to 2 decode; a higher one is answered with schema_too_new before any record is read.
constexpr std::uint64_t kNewestFormat = 2;
constexpr std::uint64_t kProtectionFormat = 2;

// One byte that must be at most `max`; `field` names it otherwise.
Result<std::uint8_t, CodecError> bounded_byte(Reader& r, std::uint8_t max, std::string_view field) {
  TOLVEK_TRY(const std::uint8_t b, r.byte());
  // Checked before the callers cast the byte to an enum, so a cast only sees codes from 0 to
  // `max`.
  if (b > max) return Err{CodecError::invalid_field(field)};
  return b;
}

// A varint that must fit 32 bits.
Result<std::uint32_t, CodecError> u32(Reader& r) {
  TOLVEK_TRY(const std::uint64_t v, r.u64());
  if (v > UINT32_MAX) return Err{CodecError::length_out_of_range()};
  return static_cast<std::uint32_t>(v);
}

// One attribute record: a varint id, then one byte each for value type, cardinality, uniqueness
// and flags. The order of the reads is the wire layout.
Result<tolvek_core::Attribute, CodecError> attribute(Reader& r) {
  tolvek_core::Attribute a;
  TOLVEK_TRY(const std::uint64_t id, r.u64());
  a.id = EntityId(id);
  TOLVEK_TRY(const std::uint8_t type,
             bounded_byte(r, tolvek_core::MAX_VALUE_TYPE_CODE, codec_field::kValueType));
  a.value_type = static_cast<tolvek_core::ValueType>(type);
  TOLVEK_TRY(const std::uint8_t cardinality, bounded_byte(r, 1, codec_field::kCardinality));
  a.cardinality = static_cast<tolvek_core::Cardinality>(cardinality);
  TOLVEK_TRY(const std::uint8_t unique, bounded_byte(r, 2, codec_field::kUnique));
  // Zero leaves `unique` as constructed; codes 1 and 2 shift down to the enum values 0 and 1.
  if (unique != 0) a.unique = static_cast<tolvek_core::Unique>(unique - 1);
  TOLVEK_TRY(const std::uint8_t flags, r.byte());  // bits 3 to 7 are ignored
  // For example, flags 0x05 set is_component and no_history but not indexed.
  a.is_component = (flags & 1) != 0;
  a.indexed = (flags & 2) != 0;
  a.no_history = (flags & 4) != 0;
  return a;
}

Result<tolvek_core::ProtectionClass, CodecError> protection_class(Reader& r) {
  tolvek_core::ProtectionClass c;
  TOLVEK_TRY(const std::uint64_t id, r.u64());
  c.id = EntityId(id);
  // The key is a full EDN value, so its text may be a number that refers to a text introduced
  // earlier in the payload.
  TOLVEK_TRY(const tolvek_edn::Edn key, r.edn());
  if (!key.is(tolvek_edn::Edn::Kind::Str))
    return Err{CodecError::invalid_field(codec_field::kProtectionClassKey)};
  c.key_id = std::string(key.text());
  // With a maximum of 0, code 0 is the one algorithm accepted.
  TOLVEK_TRY(const std::uint8_t algorithm, bounded_byte(r, 0, codec_field::kProtectionAlgorithm));
  c.algorithm = static_cast<tolvek_core::SealAlgorithm>(algorithm);
  TOLVEK_TRY(const std::uint8_t scope, bounded_byte(r, 1, codec_field::kProtectionScope));
  c.scope = static_cast<tolvek_core::ProtectionScope>(scope);
  TOLVEK_TRY(const std::uint32_t padding, u32(r));
  if (padding != 0) c.padding = padding;
  TOLVEK_TRY(const std::uint8_t missing, bounded_byte(r, 2, codec_field::kOnMissingKeyPolicy));
  c.on_missing_key = static_cast<tolvek_core::MissingKeyPolicy>(missing);
  TOLVEK_TRY(const std::uint8_t legacy, bounded_byte(r, 1, codec_field::kLegacyPlaintextPolicy));
  c.legacy_plaintext = static_cast<tolvek_core::LegacyPlaintextPolicy>(legacy);
  TOLVEK_TRY(c.current_epoch, u32(r));
  return c;
}

}  // namespace

// Continues on the reader that read the attributes and idents, so intern numbers from those
// sections stay valid here. An error can leave `schema` partly filled; decode_schema then drops it
// with its result.
Result<void, CodecError> decode_protection(Reader& r, tolvek_core::Schema& schema) {
  TOLVEK_TRY(const std::uint64_t classes, r.u64());
  for (std::uint64_t i = 0; i < classes; ++i) {
    TOLVEK_TRY(tolvek_core::ProtectionClass c, protection_class(r));
    schema.insert_class(std::move(c));
  }
  TOLVEK_TRY(const std::uint64_t timelines, r.u64());
  for (std::uint64_t i = 0; i < timelines; ++i) {
    TOLVEK_TRY(const std::uint64_t attr, r.u64());
    TOLVEK_TRY(const std::uint64_t count, r.u64());
    tolvek_core::ProtectionTimeline timeline;
    // The count comes straight from the payload, so the reservation is capped. A longer timeline
    // still grows through push_back, and a count beyond the actual bytes ends in a read error.
    timeline.entries.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReservedTimelineEntries)));
    for (std::uint64_t k = 0; k < count; ++k) {
      tolvek_core::ProtectionChange change;
      TOLVEK_TRY(change.t, r.u64());
      TOLVEK_TRY(const std::uint64_t cls, r.u64());
      // Class id 0 is not stored: the change keeps `class_` as constructed.
      if (cls != 0) change.class_ = EntityId(cls);
      timeline.entries.push_back(change);
    }
    schema.set_protection(EntityId(attr), std::move(timeline));
  }
  return {};
}

Result<DecodedSchema, CodecError> decode_schema(ByteView payload) {
  Reader r(payload);
  DecodedSchema out;
  TOLVEK_TRY(std::uint64_t attributes, r.u64());
  std::uint64_t format = 0;
  bool versioned = false;
  // A plain payload starts with its attribute count. A versioned one starts with nine 0xFF bytes
  // and 0x01, then the format, then the real count, which replaces the marker.
  if (attributes == kVersionedMarker) {
    versioned = true;
    TOLVEK_TRY(format, r.u64());
    if (format > kNewestFormat) return Err{CodecError::schema_too_new(format)};
    TOLVEK_TRY(attributes, r.u64());
  }
  // No bound on the count is needed: a record takes at least five bytes, so an excessive count
  // stops at Truncated.
  for (std::uint64_t i = 0; i < attributes; ++i) {
    TOLVEK_TRY(tolvek_core::Attribute a, attribute(r));
    out.schema.insert(std::move(a));
  }
  TOLVEK_TRY(const std::uint64_t idents, r.u64());
  for (std::uint64_t i = 0; i < idents; ++i) {
    TOLVEK_TRY(const tolvek_edn::Edn kw, r.edn());
    if (!kw.is(tolvek_edn::Edn::Kind::Keyword))
      return Err{CodecError::invalid_field(codec_field::kIdentKeyword)};
    TOLVEK_TRY(const std::uint64_t id, r.u64());
    out.idents.insert(kw.keyword_value(), EntityId(id));
  }
  // Formats 0 and 1 have no protection section, so their payloads must end after the idents.
  if (versioned && format == kProtectionFormat) TOLVEK_CHECK(decode_protection(r, out.schema));
  TOLVEK_CHECK(r.finish());
  return out;
}

}  // namespace tolvek_protocol
