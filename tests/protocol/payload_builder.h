// PayloadBuilder: writes codec payloads byte by byte for tests.
//
// The system only ever writes EDN payloads, so datom, naming, schema and
// metadata inputs are built with this: each call appends one field in the
// wire layout, spelled out independently of the codec's own Writer (texts go
// through the builder's own intern table). Its output is checked against
// published byte examples in codec_builder_test.cc.
//
// Plain value; one builder per payload; not thread-safe.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"

namespace tolvek_protocol::testing {

class PayloadBuilder {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Raw bytes, as hexadecimal text ("A1 03").
  PayloadBuilder& hex(std::string_view text) {
    const Bytes b = tolvek_test::unhex(text);
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  PayloadBuilder& raw(std::span<const std::uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  PayloadBuilder& byte(std::uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  // LEB128, least significant group first, shortest form.
  PayloadBuilder& varint(std::uint64_t v) {
    do {
      std::uint8_t b = v & 0x7f;
      v >>= 7;
      if (v != 0) b |= 0x80;
      out_.push_back(b);
    } while (v != 0);
    return *this;
  }
  PayloadBuilder& zigzag(std::int64_t n) {
    // 0, -1, 1, -2 -> 0, 1, 2, 3
    const std::uint64_t u =
        n >= 0 ? static_cast<std::uint64_t>(n) * 2 : (~static_cast<std::uint64_t>(n)) * 2 + 1;
    return varint(u);
  }
  PayloadBuilder& big_endian(std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  PayloadBuilder& f64(double d) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    const bool negative = (bits & 0x8000000000000000ull) != 0;
    return big_endian(negative ? ~bits : bits | 0x8000000000000000ull, 8);
  }
  // An interned text: new (0, length, bytes) or its number.
  PayloadBuilder& text(std::string_view t) {
    auto it = texts_.find(std::string(t));
    if (it != texts_.end()) return varint(it->second);
    texts_.emplace(std::string(t), texts_.size() + 1);
    varint(0).varint(t.size());
    out_.insert(out_.end(), t.begin(), t.end());
    return *this;
  }

  // EDN values; containers take their count, their elements follow.
  PayloadBuilder& nil() { return byte(0x00); }
  PayloadBuilder& boolean(bool b) { return byte(0x10).byte(b ? 1 : 0); }
  PayloadBuilder& long_(std::int64_t n) { return byte(0x20).zigzag(n); }
  PayloadBuilder& dbl(double d) { return byte(0x30).f64(d); }
  PayloadBuilder& keyword(std::string_view t) { return byte(0x61).text(t); }
  PayloadBuilder& str(std::string_view t) { return byte(0x71).text(t); }
  PayloadBuilder& list(std::uint64_t n) { return byte(0xA0).varint(n); }
  PayloadBuilder& vector(std::uint64_t n) { return byte(0xA1).varint(n); }
  PayloadBuilder& map(std::uint64_t n) { return byte(0xA2).varint(n); }
  PayloadBuilder& set(std::uint64_t n) { return byte(0xA3).varint(n); }
  PayloadBuilder& tagged(std::string_view tag) { return byte(0xA4).text(tag); }
  PayloadBuilder& symbol(std::string_view t) { return byte(0xA5).text(t); }

  // Datom values.
  PayloadBuilder& v_bool(std::uint8_t b) { return byte(0x10).byte(b); }
  PayloadBuilder& v_long(std::int64_t n) { return byte(0x20).zigzag(n); }
  PayloadBuilder& v_double(double d) { return byte(0x30).f64(d); }
  PayloadBuilder& v_instant(std::int64_t ms) { return byte(0x40).zigzag(ms); }
  PayloadBuilder& v_uuid(std::uint64_t hi, std::uint64_t lo) {
    return byte(0x50).big_endian(hi, 8).big_endian(lo, 8);
  }
  PayloadBuilder& v_keyword(std::string_view t) { return byte(0x61).text(t); }
  PayloadBuilder& v_str(std::string_view t) { return byte(0x71).text(t); }
  PayloadBuilder& v_bytes(std::span<const std::uint8_t> b) { return byte(0x81).varint(b.size()).raw(b); }
  PayloadBuilder& v_ref(std::uint64_t id) { return byte(0x90).varint(id); }
  PayloadBuilder& v_sealed(std::uint64_t cls, std::uint32_t epoch, std::uint8_t vtype,
                           std::span<const std::uint8_t> body) {
    return byte(0xA6).big_endian(cls, 8).big_endian(epoch, 4).byte(vtype).varint(body.size()).raw(body);
  }
  // A datom's fields before its value.
  PayloadBuilder& datom(std::uint64_t e, std::uint64_t a, std::uint64_t tx, std::uint8_t added) {
    return varint(e).varint(a).varint(tx).byte(added);
  }

  // Schema records.
  PayloadBuilder& versioned(std::uint64_t format) {
    return hex("FF FF FF FF FF FF FF FF FF 01").varint(format);
  }
  PayloadBuilder& attribute(std::uint64_t id, std::uint8_t type, std::uint8_t cardinality,
                            std::uint8_t unique, std::uint8_t flags) {
    return varint(id).byte(type).byte(cardinality).byte(unique).byte(flags);
  }
  PayloadBuilder& ident(std::string_view kw, std::uint64_t id) { return keyword(kw).varint(id); }
  PayloadBuilder& protection_class(std::uint64_t id, std::string_view key, std::uint8_t algorithm,
                                   std::uint8_t scope, std::uint64_t padding, std::uint8_t on_missing,
                                   std::uint8_t legacy, std::uint64_t epoch) {
    return varint(id)
        .str(key)
        .byte(algorithm)
        .byte(scope)
        .varint(padding)
        .byte(on_missing)
        .byte(legacy)
        .varint(epoch);
  }

  // Metadata: two inner payloads, each behind its 4-byte big-endian length.
  static Bytes metadata(const Bytes& schema, const Bytes& naming) {
    PayloadBuilder b;
    // Reserved up front: when the vector grows part by part, GCC 12 at -O3
    // reports a false -Wstringop-overread while moving the bytes it has.
    b.out_.reserve(8 + schema.size() + naming.size());
    b.big_endian(schema.size(), 4).raw(schema).big_endian(naming.size(), 4).raw(naming);
    return b.bytes();
  }

  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
  std::map<std::string, std::uint64_t> texts_;
};

}  // namespace tolvek_protocol::testing
