/*
 * Writes values as a tag and a payload, and reads them back. The vector and string encoders share
 * one template, encode_value_into, so both give the same bytes. decode_value picks the layout from
 * the tag, checks the length before it reads fixed fields, and reports the bytes used so that a
 * caller can continue after them. Escaped strings are decoded in two passes: scan_escaped must
 * validate and measure first, because unescape then copies without bounds checks.
 */
#include "core/encoding.h"

#include <cstring>

#include "core/utf8.h"

namespace tolvek_core {

namespace {

template <class Out>
void put(Out& out, uint8_t b) {
  out.push_back(static_cast<typename Out::value_type>(b));
}

template <class Out>
void put_raw(Out& out, const uint8_t* p, size_t n) {
  using T = typename Out::value_type;
  // Both buffer types hold one-byte elements, so viewing the source as the buffer's element type
  // lets insert append the whole range at once.
  const T* t = reinterpret_cast<const T*>(p);
  out.insert(out.end(), t, t + n);
}

template <class Out>
void put_be64(Out& out, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  put_raw(out, b, 8);
}

template <class Out>
void put_be32(Out& out, uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  put_raw(out, b, 4);
}

// Copies the runs between zeros in bulk and puts 0xFF after each zero, so 61 00 62 becomes 61 00
// FF 62 00 00. Empty input writes only the terminator. Because the terminator's second byte is
// below 0xFF, a string sorts before its own extension by a zero: 61 00 00 comes before 61 00 FF 00
// 00.
template <class Out>
void put_escaped(Out& out, const uint8_t* p, size_t n) {
  const uint8_t* end = p + n;
  while (p < end) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (zero == nullptr) {
      put_raw(out, p, static_cast<size_t>(end - p));
      break;
    }
    put_raw(out, p, static_cast<size_t>(zero - p));
    put(out, 0x00);
    put(out, 0xFF);
    p = zero + 1;
  }
  put(out, 0x00);
  put(out, 0x00);
}

template <class Out>
void encode_value_into(const Value& v, Out& out) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      put(out, tag::BOOL);
      put(out, v.as_bool() ? 1 : 0);
      return;
    case Value::Kind::Long:
      put(out, tag::LONG);
      // Flipping the sign bit puts negative numbers below the others in unsigned byte order: -1
      // becomes 7F FF .. FF and 0 becomes 80 00 .. 00.
      put_be64(out, static_cast<uint64_t>(v.as_long()) ^ TotalF64::SIGN_BIT);
      return;
    case Value::Kind::Double:
      put(out, tag::DOUBLE);
      put_be64(out, v.as_double().key());
      return;
    case Value::Kind::Instant:
      put(out, tag::INSTANT);
      put_be64(out, static_cast<uint64_t>(v.as_instant()) ^ TotalF64::SIGN_BIT);
      return;
    case Value::Kind::Uuid: {
      const Uuid128 u = v.as_uuid();
      put(out, tag::UUID);
      // The high half goes first, so the sixteen bytes are big-endian as a whole.
      put_be64(out, static_cast<uint64_t>(u >> 64));
      put_be64(out, static_cast<uint64_t>(u));
      return;
    }
    case Value::Kind::Keyword:
      put(out, tag::KEYWORD);
      put_be64(out, v.as_keyword());
      return;
    case Value::Kind::Str:
      put(out, tag::STR);
      put_escaped(out, v.buffer().data(), v.buffer().size());
      return;
    case Value::Kind::Bytes:
      put(out, tag::BYTES);
      put_escaped(out, v.buffer().data(), v.buffer().size());
      return;
    case Value::Kind::Ref:
      put(out, tag::REF);
      put_be64(out, v.as_ref().raw());
      return;
    case Value::Kind::Sealed:
      put(out, tag::SEALED);
      // The header has fixed widths, which decode_value relies on: the class at offset 1, the
      // epoch at 9, the value type at 13 and the escaped body from 14.
      put_be64(out, v.sealed_class().raw());
      put_be32(out, v.sealed_epoch());
      put(out, code(v.sealed_vtype()));
      put_escaped(out, v.buffer().data(), v.buffer().size());
      return;
  }
}

// Reads eight bytes without a length check; the caller must have made sure they are there.
uint64_t read_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

uint32_t read_be32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

// Validates the escaped string at the front of `in`, reporting its unescaped
// length and the bytes it occupies, so the payload can be copied straight
// into a buffer of the right size.
Result<std::pair<size_t, size_t>, DecodeError> scan_escaped(std::span<const uint8_t> in) {
  const uint8_t* p = in.data();
  const size_t n = in.size();
  size_t i = 0, len = 0;
  for (;;) {
    // Covers empty input and input that ends just after an escaped zero, where no terminator can
    // follow.
    if (i >= n) return Err{DecodeError::Truncated()};
    const auto* zero = static_cast<const uint8_t*>(std::memchr(p + i, 0, n - i));
    if (zero == nullptr) return Err{DecodeError::Truncated()};
    const size_t z = static_cast<size_t>(zero - p);
    len += z - i;
    // A lone zero as the last byte counts as a bad escape, not as truncation, since its partner
    // byte is missing.
    if (z + 1 >= n) return Err{DecodeError::InvalidEscape()};
    // Both terminator bytes count as consumed but not as payload. For 61 00 FF 62 00 00 the result
    // is length 3 and 6 bytes consumed.
    if (p[z + 1] == 0x00) return std::pair<size_t, size_t>{len, z + 2};
    if (p[z + 1] != 0xFF) return Err{DecodeError::InvalidEscape()};
    len += 1;
    i = z + 2;
  }
}

// Copies the unescaped payload of an escaped string that scan_escaped has
// already validated.
void unescape(const uint8_t* p, uint8_t* dst) {
  // No length is passed: the loop ends at the first zero not followed by 0xFF, which the scan has
  // proved to exist. The destination must have room for the length that the scan reported.
  for (;;) {
    const uint8_t b = *p++;
    if (b != 0) {
      *dst++ = b;
    } else if (*p == 0xFF) {
      *dst++ = 0;
      ++p;
    } else {
      return;
    }
  }
}

Result<std::pair<SharedBytes, size_t>, DecodeError> decode_escaped_shared(std::span<const uint8_t> in) {
  TOLVEK_TRY(auto scanned, scan_escaped(in));
  auto [len, consumed] = scanned;
  SharedBytes bytes = SharedBytes::build(len, [&](uint8_t* dst) { unescape(in.data(), dst); });
  return std::pair<SharedBytes, size_t>{std::move(bytes), consumed};
}

}  // namespace

void encode_into(const Value& v, std::vector<uint8_t>& out) { encode_value_into(v, out); }
void Value::encode_into(std::vector<uint8_t>& out) const { encode_value_into(*this, out); }
void Value::encode_into(std::string& out) const { encode_value_into(*this, out); }
void encode_into(const Value& v, std::string& out) { encode_value_into(v, out); }

std::vector<uint8_t> encode_value(const Value& v) {
  std::vector<uint8_t> out;
  encode_value_into(v, out);
  return out;
}

void encode_escaped(std::span<const uint8_t> bytes, std::vector<uint8_t>& out) {
  put_escaped(out, bytes.data(), bytes.size());
}
void encode_escaped(std::span<const uint8_t> bytes, std::string& out) {
  put_escaped(out, bytes.data(), bytes.size());
}

Result<DecodedBytes, DecodeError> decode_escaped(std::span<const uint8_t> in) {
  TOLVEK_TRY(auto scanned, scan_escaped(in));
  auto [len, consumed] = scanned;
  std::vector<uint8_t> bytes(len);
  // An empty vector may have a null data pointer, and there is nothing to copy.
  if (len != 0) unescape(in.data(), bytes.data());
  return DecodedBytes{std::move(bytes), consumed};
}

Result<DecodedValue, DecodeError> decode_value(std::span<const uint8_t> in) {
  if (in.empty()) return Err{DecodeError::Truncated()};
  const uint8_t* p = in.data();
  const size_t n = in.size();
  const auto need = [n](size_t k) { return n >= k; };
  switch (p[0]) {
    case tag::BOOL:
      if (!need(2)) return Err{DecodeError::Truncated()};
      // Any nonzero byte reads as true, although the encoder writes only 1.
      return DecodedValue{Value::Bool(p[1] != 0), 2};
    case tag::LONG:
    case tag::INSTANT: {
      if (!need(9)) return Err{DecodeError::Truncated()};
      // The same flip undoes itself. LONG and INSTANT share this layout, so only the tag decides
      // which kind of value is built.
      const auto n64 = static_cast<int64_t>(read_be64(p + 1) ^ TotalF64::SIGN_BIT);
      return DecodedValue{p[0] == tag::LONG ? Value::Long(n64) : Value::Instant(n64), 9};
    }
    case tag::DOUBLE:
      if (!need(9)) return Err{DecodeError::Truncated()};
      return DecodedValue{Value::Double(TotalF64::from_key(read_be64(p + 1))), 9};
    case tag::UUID: {
      if (!need(17)) return Err{DecodeError::Truncated()};
      const Uuid128 u = (static_cast<Uuid128>(read_be64(p + 1)) << 64) | read_be64(p + 9);
      return DecodedValue{Value::Uuid(u), 17};
    }
    case tag::KEYWORD:
      if (!need(9)) return Err{DecodeError::Truncated()};
      return DecodedValue{Value::Keyword(read_be64(p + 1)), 9};
    case tag::REF:
      if (!need(9)) return Err{DecodeError::Truncated()};
      return DecodedValue{Value::Ref(EntityId(read_be64(p + 1))), 9};
    case tag::STR:
    case tag::BYTES: {
      // The span starts after the tag, so the count that comes back leaves the tag out and 1 is
      // added below. The text "a" is 70 61 00 00: 3 bytes for the escaped string, 4 in all.
      TOLVEK_TRY(auto s, decode_escaped_shared(in.subspan(1)));
      if (p[0] == tag::STR) {
        // The check must run on the unescaped bytes, because the 0xFF of an escaped zero is never
        // valid in UTF-8. Byte strings skip it.
        if (!utf8_valid(s.first.view())) return Err{DecodeError::InvalidUtf8()};
        return DecodedValue{Value::Str(std::move(s.first)), 1 + s.second};
      }
      return DecodedValue{Value::Bytes(std::move(s.first)), 1 + s.second};
    }
    case tag::SEALED: {
      // Fourteen bytes are the tag, 8 for the class, 4 for the epoch and 1 for the value type. A
      // missing or cut body is left for the scan to report.
      if (!need(14)) return Err{DecodeError::Truncated()};
      // Checked before the body, so an unknown type is reported even when the body is malformed
      // too.
      const auto vtype = value_type_from_code(p[13]);
      if (!vtype) return Err{DecodeError::UnknownValueType(p[13])};
      TOLVEK_TRY(auto body, decode_escaped_shared(in.subspan(14)));
      Sealed s{EntityId(read_be64(p + 1)), read_be32(p + 9), *vtype, std::move(body.first)};
      return DecodedValue{Value::Sealed(s), 14 + body.second};
    }
    default:
      return Err{DecodeError::UnknownTag(p[0])};
  }
}

}  // namespace tolvek_core
