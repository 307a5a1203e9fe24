// Value: one datom value, a tagged union of ten variants.
//
// Variants in their fixed order (the first key of the total order): Bool,
// Long, Double, Instant, Uuid, Keyword, Str, Bytes, Ref, Sealed. Variants 0..8
// correspond to the ValueType codes. Within a variant: false < true; signed
// order for Long and Instant; TotalF64 order for Double; unsigned order for
// Uuid, Keyword (the interned id, not the text) and Ref; unsigned byte order
// (shorter prefix first) for Str and Bytes; Sealed by class, epoch, vtype
// code, then body bytes. Two values are equal exactly when they compare equal.
//
// Layout: a 16-byte payload, one shared buffer pointer (Str, Bytes and the
// Sealed body) and the variant tag: 32 bytes. Copying takes a reference to
// the buffer and never copies bytes; comparing never allocates.
//
// Thread safety: immutable once made; copies may be used from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity_id.h"
#include "core/sealed.h"
#include "core/shared_bytes.h"
#include "core/total_f64.h"
#include "core/value_type.h"

namespace tolvek_core {

using Uuid128 = unsigned __int128;

class Value {
 public:
  enum class Kind : uint8_t { Bool, Long, Double, Instant, Uuid, Keyword, Str, Bytes, Ref, Sealed };

  // Bool(false).
  Value() { payload_.u128 = 0; }

  // Constructors named after the variants.
  static Value Bool(bool b) { return Value(Kind::Bool, b ? 1u : 0u); }
  static Value Long(int64_t n) { return Value(Kind::Long, static_cast<uint64_t>(n)); }
  static Value Double(TotalF64 f) { return Value(Kind::Double, f.bits()); }
  static Value Double(double d) { return Double(TotalF64(d)); }
  static Value Instant(int64_t millis) { return Value(Kind::Instant, static_cast<uint64_t>(millis)); }
  static Value Uuid(Uuid128 u) {
    Value v;
    v.kind_ = Kind::Uuid;
    v.payload_.u128 = u;
    return v;
  }
  static Value Keyword(uint64_t id) { return Value(Kind::Keyword, id); }
  // Text is expected to be UTF-8; decoders check that, constructors do not.
  static Value Str(std::string_view text) { return Str(SharedBytes::copy_of(text)); }
  static Value Str(SharedBytes text) { return Value(Kind::Str, std::move(text)); }
  static Value Bytes(std::span<const uint8_t> bytes) { return Bytes(SharedBytes::copy_of(bytes)); }
  static Value Bytes(SharedBytes bytes) { return Value(Kind::Bytes, std::move(bytes)); }
  static Value Ref(EntityId id) { return Value(Kind::Ref, id.raw()); }
  static Value Sealed(const tolvek_core::Sealed& s);

  Kind kind() const { return kind_; }
  // The variant index 0..9.
  uint8_t index() const { return static_cast<uint8_t>(kind_); }
  // The type of variants 0..8; none for Sealed.
  std::optional<ValueType> value_type() const {
    if (kind_ == Kind::Sealed) return std::nullopt;
    return static_cast<ValueType>(kind_);
  }

  // Payload accessors; each requires the matching variant (checked: a
  // mismatch is a programming error and aborts).
  bool as_bool() const { return expect(Kind::Bool), payload_.u64 != 0; }
  int64_t as_long() const { return expect(Kind::Long), static_cast<int64_t>(payload_.u64); }
  TotalF64 as_double() const { return expect(Kind::Double), TotalF64::from_bits(payload_.u64); }
  int64_t as_instant() const { return expect(Kind::Instant), static_cast<int64_t>(payload_.u64); }
  Uuid128 as_uuid() const { return expect(Kind::Uuid), payload_.u128; }
  uint64_t as_keyword() const { return expect(Kind::Keyword), payload_.u64; }
  std::string_view as_str() const { return expect(Kind::Str), buf_.view(); }
  std::span<const uint8_t> as_bytes() const { return expect(Kind::Bytes), buf_.span(); }
  EntityId as_ref() const { return expect(Kind::Ref), EntityId(payload_.u64); }
  tolvek_core::Sealed as_sealed() const;
  EntityId sealed_class() const { return expect(Kind::Sealed), EntityId(payload_.sealed.cls); }
  uint32_t sealed_epoch() const { return expect(Kind::Sealed), payload_.sealed.epoch; }
  ValueType sealed_vtype() const { return expect(Kind::Sealed), payload_.sealed.vtype; }
  // The shared buffer of a Str, Bytes or Sealed body (empty for others).
  const SharedBytes& buffer() const { return buf_; }

  // Appends the sortable encoding (see core/encoding.h).
  void encode_into(std::vector<uint8_t>& out) const;
  void encode_into(std::string& out) const;

  // Long(5), Str("a"), Double(TotalF64(1.0)), Ref(EntityId(7)), ...
  std::string debug() const;

  friend std::strong_ordering operator<=>(const Value& a, const Value& b);
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct SealedHeader {
    uint64_t cls;
    uint32_t epoch;
    ValueType vtype;
  };
  union Payload {
    uint64_t u64;  // Bool, Long, Double bits, Instant, Keyword, Ref
    Uuid128 u128;
    SealedHeader sealed;
  };

  // The payload is written with one 16-byte store. Zeroing it and then
  // writing the low word left two overlapping stores, and the 16-byte load
  // of the first copy of the fresh value (returned, then moved into a row)
  // could not be served from them: it waited for both to reach the cache.
  Value(Kind k, uint64_t u) : kind_(k) {
    using Words = uint64_t __attribute__((vector_size(16)));
    const Words w = {u, 0};
    static_assert(sizeof(w) == sizeof(payload_));
    std::memcpy(&payload_, &w, sizeof(w));
  }
  Value(Kind k, SharedBytes b) : buf_(std::move(b)), kind_(k) { payload_.u128 = 0; }
  void expect(Kind k) const {
    if (kind_ != k) bad_access();
  }
  [[noreturn]] static void bad_access();

  Payload payload_;
  SharedBytes buf_;
  Kind kind_ = Kind::Bool;
};

// [Long(1), Str("a")]
std::string debug(std::span<const Value> values);

// Decimal digits of an unsigned 128-bit number.
std::string u128_to_string(Uuid128 v);

}  // namespace tolvek_core
