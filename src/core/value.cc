/*
 * Carries the ordering, equality and debug text of Value, along with the conversion to and from
 * the sealed form. Both comparison operators settle the variant tag first and only then read the
 * payload union, so they read the member that variant stores. Str, Bytes and Sealed go on to their
 * shared buffers, where two handles on one buffer count as equal without a byte comparison. The
 * two operators must agree, so a field added to one has to be added to the other.
 */
#include "core/value.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/debug_quote.h"

namespace tolvek_core {

namespace {

// The common prefix decides first and the length breaks a tie: "ab" against "abc" matches on 2
// bytes, then 2 < 3 gives less.
std::strong_ordering compare_bytes(const SharedBytes& a, const SharedBytes& b) {
  if (a.same_buffer(b)) return std::strong_ordering::equal;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  // memcmp needs valid pointers even for a length of zero, so an empty operand skips it and the
  // sizes decide.
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.size() <=> b.size();
}

bool equal_bytes(const SharedBytes& a, const SharedBytes& b) {
  if (a.same_buffer(b)) return true;
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

// Must not return: the accessors read the union right after expect, relying on the tag being
// right.
void Value::bad_access() {
  std::fputs("tolvek: Value accessed as the wrong variant\n", stderr);
  std::abort();
}

Value Value::Sealed(const tolvek_core::Sealed& s) {
  Value v(Kind::Sealed, s.body);
  // Comes after construction because the buffer constructor zeroes the whole payload.
  v.payload_.sealed = SealedHeader{s.class_.raw(), s.epoch, s.vtype};
  return v;
}

tolvek_core::Sealed Value::as_sealed() const {
  expect(Kind::Sealed);
  return tolvek_core::Sealed{EntityId(payload_.sealed.cls), payload_.sealed.epoch, payload_.sealed.vtype,
                             buf_};
}

std::strong_ordering operator<=>(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return a.kind_ <=> b.kind_;
  switch (a.kind_) {
    case Value::Kind::Bool:
    case Value::Kind::Keyword:
    case Value::Kind::Ref:
      return a.payload_.u64 <=> b.payload_.u64;
    case Value::Kind::Long:
    case Value::Kind::Instant:
      // Negative numbers are stored as large unsigned words; without the casts -1 would sort above
      // 1.
      return static_cast<int64_t>(a.payload_.u64) <=> static_cast<int64_t>(b.payload_.u64);
    case Value::Kind::Double:
      return TotalF64::from_bits(a.payload_.u64) <=> TotalF64::from_bits(b.payload_.u64);
    case Value::Kind::Uuid:
      return a.payload_.u128 <=> b.payload_.u128;
    case Value::Kind::Str:
    case Value::Kind::Bytes:
      return compare_bytes(a.buf_, b.buf_);
    case Value::Kind::Sealed: {
      const auto& x = a.payload_.sealed;
      const auto& y = b.payload_.sealed;
      if (auto c = x.cls <=> y.cls; c != 0) return c;
      if (auto c = x.epoch <=> y.epoch; c != 0) return c;
      if (auto c = code(x.vtype) <=> code(y.vtype); c != 0) return c;
      return compare_bytes(a.buf_, b.buf_);
    }
  }
  return std::strong_ordering::equal;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    // Needs its own case: the default compares u64, which covers just 8 of the 16 bytes.
    case Value::Kind::Uuid:
      return a.payload_.u128 == b.payload_.u128;
    case Value::Kind::Str:
    case Value::Kind::Bytes:
      return equal_bytes(a.buf_, b.buf_);
    case Value::Kind::Sealed: {
      const auto& x = a.payload_.sealed;
      const auto& y = b.payload_.sealed;
      return x.cls == y.cls && x.epoch == y.epoch && x.vtype == y.vtype && equal_bytes(a.buf_, b.buf_);
    }
    // Bool, Long, Double, Instant, Keyword and Ref keep their whole value in u64. A new variant
    // with a wider payload or a buffer needs its own case above.
    default:
      // Doubles are equal exactly when their bits are.
      return a.payload_.u64 == b.payload_.u64;
  }
}

std::string u128_to_string(Uuid128 v) {
  // The largest value, 2^128 - 1, has 39 digits, so 40 places suffice.
  char digits[40];
  int n = 0;
  // Digits come out lowest first, 120 as 0, 2, 1, and are reversed below. Testing at the end makes
  // zero yield "0".
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string out;
  while (n > 0) out += digits[--n];
  return out;
}

std::string Value::debug() const {
  std::string out;
  switch (kind_) {
    case Kind::Bool:
      out = payload_.u64 ? "Bool(true)" : "Bool(false)";
      break;
    case Kind::Long:
      out = "Long(" + std::to_string(static_cast<int64_t>(payload_.u64)) + ")";
      break;
    case Kind::Double:
      out = "Double(" + TotalF64::from_bits(payload_.u64).debug() + ")";
      break;
    case Kind::Instant:
      out = "Instant(" + std::to_string(static_cast<int64_t>(payload_.u64)) + ")";
      break;
    case Kind::Uuid:
      out = "Uuid(" + u128_to_string(payload_.u128) + ")";
      break;
    case Kind::Keyword:
      out = "Keyword(" + std::to_string(payload_.u64) + ")";
      break;
    case Kind::Str:
      out = "Str(";
      append_debug_quote(out, buf_.view());
      out += ')';
      break;
    case Kind::Bytes:
      out = "Bytes(" + debug_bytes(buf_.data(), buf_.size()) + ")";
      break;
    case Kind::Ref:
      out = "Ref(" + EntityId(payload_.u64).debug() + ")";
      break;
    case Kind::Sealed:
      out = "Sealed(" + as_sealed().debug() + ")";
      break;
  }
  return out;
}

std::string debug(std::span<const Value> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i].debug();
  }
  out += ']';
  return out;
}

}  // namespace tolvek_core
