/*
 * Turns datoms into index keys and back. append_current_key writes entity, attribute and value in
 * the order the index asks for, and append_full_key follows them with one word holding the
 * transaction and the added flag. The public key methods choose between the two and between a
 * vector and a string as output. from_key reads full keys only and mirrors the write order, so a
 * change of layout must be made on both sides.
 */
#include "core/datom.h"

#include <cstdio>
#include <cstdlib>

#include "core/encoding.h"

namespace tolvek_core {

namespace {

template <class Out>
void append_current_key(const Datom& d, Index index, Out& out) {
  // No separator or length is written between the fields. Where the value comes before an id, the
  // reader depends on decode_value to tell where the value ends.
  switch (index) {
    case Index::Eavt:
      encode_u64_into(d.e.raw(), out);
      encode_u64_into(d.a.raw(), out);
      encode_into(d.v, out);
      break;
    case Index::Aevt:
      encode_u64_into(d.a.raw(), out);
      encode_u64_into(d.e.raw(), out);
      encode_into(d.v, out);
      break;
    case Index::Avet:
      encode_u64_into(d.a.raw(), out);
      encode_into(d.v, out);
      encode_u64_into(d.e.raw(), out);
      break;
    case Index::Vaet:
      encode_into(d.v, out);
      encode_u64_into(d.a.raw(), out);
      encode_u64_into(d.e.raw(), out);
      break;
  }
}

template <class Out>
void append_full_key(const Datom& d, Index index, Out& out) {
  // The shift below drops the top bit of the transaction id, so an id that does not fit would read
  // back as another one. The process stops before any byte of such a key is written.
  if (!tx_fits_key(d.tx)) {
    std::fprintf(stderr, "tolvek: datom transaction entity %llu does not fit an index key\n",
                 static_cast<unsigned long long>(d.tx.raw()));
    std::abort();
  }
  append_current_key(d, index, out);
  // Transaction 5 gives the word 11 when added and 10 when retracted; from_key undoes this with 11
  // >> 1 = 5 and the low bit 1.
  encode_u64_into((d.tx.raw() << 1) | (d.added ? 1 : 0), out);
}

uint64_t read_be64(const uint8_t* p) {
  uint64_t v = 0;
  // The first byte is the most significant: six zero bytes followed by 1 and 2 read as 258.
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::vector<uint8_t> Datom::key(Index index) const {
  std::vector<uint8_t> out;
  append_full_key(*this, index, out);
  return out;
}
void Datom::key_into(Index index, std::vector<uint8_t>& out) const { append_full_key(*this, index, out); }
void Datom::key_into(Index index, std::string& out) const { append_full_key(*this, index, out); }
void Datom::current_key_into(Index index, std::vector<uint8_t>& out) const {
  append_current_key(*this, index, out);
}
void Datom::current_key_into(Index index, std::string& out) const { append_current_key(*this, index, out); }

Result<Datom, DecodeError> Datom::from_key(Index index, std::string_view key) {
  return from_key(index, as_bytes_span(key));
}

Result<Datom, DecodeError> Datom::from_key(Index index, std::span<const uint8_t> key) {
  const uint8_t* p = key.data();
  const size_t n = key.size();
  size_t pos = 0;
  Datom d;
  const auto take64 = [&](uint64_t* out) {
    // With fewer than eight bytes left, neither pos nor the output changes.
    if (n - pos < 8) return false;
    *out = read_be64(p + pos);
    pos += 8;
    return true;
  };
  const auto take_value = [&]() -> Result<void, DecodeError> {
    TOLVEK_TRY(auto dv, decode_value(key.subspan(pos)));
    d.v = std::move(dv.value);
    pos += dv.consumed;
    return {};
  };
  uint64_t e = 0, a = 0;
  switch (index) {
    case Index::Eavt:
    case Index::Aevt:
      // This one test covers both reads below, which is why their results are not looked at.
      if (n < 16) return Err{DecodeError::Truncated()};
      take64(index == Index::Eavt ? &e : &a);
      take64(index == Index::Eavt ? &a : &e);
      TOLVEK_CHECK(take_value());
      break;
    case Index::Avet:
      if (!take64(&a)) return Err{DecodeError::Truncated()};
      TOLVEK_CHECK(take_value());
      if (!take64(&e)) return Err{DecodeError::Truncated()};
      break;
    case Index::Vaet:
      TOLVEK_CHECK(take_value());
      if (!take64(&a) || !take64(&e)) return Err{DecodeError::Truncated()};
      break;
  }
  uint64_t w = 0;
  // A key from current_key_into has no such word and ends here as Truncated.
  if (!take64(&w)) return Err{DecodeError::Truncated()};
  // The key must be used up exactly; even one byte more is an error.
  if (pos != n) return Err{DecodeError::TrailingBytes()};
  d.e = EntityId(e);
  d.a = EntityId(a);
  d.tx = EntityId(w >> 1);
  d.added = (w & 1) != 0;
  return d;
}

std::string Datom::debug() const {
  std::string out = "Datom { e: ";
  out += e.debug();
  out += ", a: ";
  out += a.debug();
  out += ", v: ";
  out += v.debug();
  out += ", tx: ";
  out += tx.debug();
  out += added ? ", added: true }" : ", added: false }";
  return out;
}

}  // namespace tolvek_core
