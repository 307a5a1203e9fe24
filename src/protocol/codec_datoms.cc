// Reading datom values and datom lists.
#include <algorithm>

#include "core/keyword.h"
#include "core/sealed.h"
#include "core/shared_bytes.h"
#include "protocol/codec.h"
#include "protocol/codec_reader.h"
#include "protocol/codec_tags.h"

namespace tolvek_protocol {

using tolvek_core::EntityId;
using tolvek_core::Err;
using tolvek_core::Value;

// Reads one tag byte, then the body whose layout that tag fixes. Scalars are not nested, so unlike
// edn() this needs no container stack. Texts go through the reader's intern table, which means a
// value can refer back to a text that an earlier datom introduced.
Reader::Result<Value> Reader::value(tolvek_core::KeywordInterner& interner) {
  TOLVEK_TRY(const std::uint8_t tag, byte());
  switch (tag) {
    case codec_tag::kBool: {
      TOLVEK_TRY(const std::uint8_t b, byte());
      return Value::Bool(b != 0);
    }
    case codec_tag::kLong: {
      TOLVEK_TRY(const std::int64_t n, i64());
      return Value::Long(n);
    }
    case codec_tag::kDouble: {
      TOLVEK_TRY(const double d, f64());
      return Value::Double(d);
    }
    case codec_tag::kInstant: {
      TOLVEK_TRY(const std::int64_t ms, i64());
      return Value::Instant(ms);
    }
    case codec_tag::kUuid: {
      TOLVEK_TRY(const std::uint64_t hi, big_endian(8));
      TOLVEK_TRY(const std::uint64_t lo, big_endian(8));
      // The high half comes first. It is widened before the shift, since shifting a 64-bit operand
      // by 64 would be undefined.
      return Value::Uuid((static_cast<tolvek_core::Uuid128>(hi) << 64) | lo);
    }
    case codec_tag::kKeyword: {
      TOLVEK_TRY(Text* const t, intern_entry());
      // The cached keyword ids hold for one interner only. When a call brings a different one,
      // each cached id is dropped, or a repeated text would yield an id from the wrong interner.
      if (ids_of_ != &interner) {
        for (Text& each : texts_) each.keyword_id.reset();
        ids_of_ = &interner;
      }
      // Parsed and interned once per table entry; later references to the same entry reuse the id.
      if (!t->keyword_id) t->keyword_id = interner.intern(tolvek_core::Keyword::parse(t->text));
      return Value::Keyword(*t->keyword_id);
    }
    case codec_tag::kStr: {
      TOLVEK_TRY(Text* const t, intern_entry());
      return Value::Str(shared(*t));
    }
    case codec_tag::kBytes: {
      TOLVEK_TRY(const std::uint64_t len, u64());
      // The length is checked against the remaining input inside fixed(), so a huge declared
      // length fails as Truncated before it is used.
      TOLVEK_TRY(const auto bytes, fixed(len));
      return Value::Bytes(bytes);
    }
    case codec_tag::kRef: {
      TOLVEK_TRY(const std::uint64_t id, u64());
      return Value::Ref(EntityId(id));
    }
    case codec_tag::kSealed: {
      tolvek_core::Sealed s;
      TOLVEK_TRY(const std::uint64_t cls, big_endian(8));
      TOLVEK_TRY(const std::uint64_t epoch, big_endian(4));
      TOLVEK_TRY(const std::uint8_t vtype, byte());
      const auto type = tolvek_core::value_type_from_code(vtype);
      // An unknown type code is rejected before the body length is read, so InvalidField wins over
      // a truncation later in the same value.
      if (!type) return Err{CodecError::invalid_field(codec_field::kValueType)};
      TOLVEK_TRY(const std::uint64_t len, u64());
      TOLVEK_TRY(const auto body, fixed(len));
      s.class_ = EntityId(cls);
      // Loses nothing: the epoch was read from exactly four bytes.
      s.epoch = static_cast<std::uint32_t>(epoch);
      s.vtype = *type;
      s.body = tolvek_core::SharedBytes::copy_of(body);
      return Value::Sealed(s);
    }
    default:
      return Err{CodecError::unknown_tag(tag)};
  }
}

tolvek_core::Result<std::vector<tolvek_core::Datom>, CodecError> decode_datoms(
    ByteView payload, tolvek_core::KeywordInterner& interner, TxRange range) {
  // One reader serves the whole list, because intern references count from the start of the
  // payload, not of the datom.
  Reader r(payload);
  TOLVEK_TRY(const std::uint64_t count, r.u64());
  std::vector<tolvek_core::Datom> out;
  // With a count of 1,000,000 this reserves 65,536 slots and the vector grows as datoms really
  // arrive. A false count ends in Truncated, since each datom takes input bytes.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReservedDatoms)));
  for (std::uint64_t i = 0; i < count; ++i) {
    tolvek_core::Datom d;
    TOLVEK_TRY(const std::uint64_t e, r.u64());
    TOLVEK_TRY(const std::uint64_t a, r.u64());
    TOLVEK_TRY(const std::uint64_t tx, r.u64());
    d.e = EntityId(e);
    d.a = EntityId(a);
    d.tx = EntityId(tx);
    // A transaction word (tx * 2 + added) must fit 64 bits for the datom to
    // be indexed; no transaction entity is that large.
    if (range == TxRange::Keyable && !tolvek_core::tx_fits_key(d.tx))
      return Err{CodecError::length_out_of_range()};
    // Read after the transaction check and before the value, so a datom refused for its
    // transaction adds no keyword to the interner.
    TOLVEK_TRY(const std::uint8_t added, r.byte());
    d.added = added != 0;
    TOLVEK_TRY(d.v, r.value(interner));
    out.push_back(std::move(d));
  }
  // Leftover bytes fail the whole list, even though each datom decoded.
  TOLVEK_CHECK(r.finish());
  return out;
}

}  // namespace tolvek_protocol
