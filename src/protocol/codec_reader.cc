/*
 * The primitives beneath the payload decoders: a cursor moves from pos_ to end_, and each read
 * checks the remaining input before it touches it. Texts collect in texts_, which later references
 * index, so one Reader must read a payload from front to back. Entries view the input rather than
 * copy it, so the payload must outlive the reader.
 */
#include "protocol/codec_reader.h"

#include <bit>

#include "core/utf8.h"
#include "protocol/codec_tags.h"

namespace tolvek_protocol {

using tolvek_core::Err;

Reader::Result<void> Reader::finish() const {
  if (pos_ != end_) return Err{CodecError::trailing_bytes()};
  return {};
}

Reader::Result<std::uint8_t> Reader::byte() {
  if (pos_ == end_) return Err{CodecError::truncated()};
  return *pos_++;
}

Reader::Result<std::span<const std::uint8_t>> Reader::fixed(std::uint64_t n) {
  // Compared as 64-bit values before the cast, so narrowing cannot shorten a length that is too
  // large.
  if (n > remaining()) return Err{CodecError::truncated()};
  std::span<const std::uint8_t> out(pos_, static_cast<std::size_t>(n));
  pos_ += n;
  return out;
}

Reader::Result<std::uint64_t> Reader::big_endian(std::size_t n) {
  if (n > remaining()) return Err{CodecError::truncated()};
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | pos_[i];
  pos_ += n;
  return v;
}

// Seven bits per byte, lowest group first, the high bit meaning that more follow. Bytes 0xAC 0x02
// give 44 + (2 << 7) = 300.
Reader::Result<std::uint64_t> Reader::u64() {
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos_ == end_) return Err{CodecError::truncated()};
    const std::uint8_t b = *pos_++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  // The 10th byte: only its lowest bit fits, as bit 63.
  if (pos_ == end_) return Err{CodecError::truncated()};
  const std::uint8_t b = *pos_++;
  if ((b & 0x80) != 0) return Err{CodecError::length_out_of_range()};
  return v | (static_cast<std::uint64_t>(b & 1) << 63);
}

Reader::Result<std::int64_t> Reader::i64() {
  TOLVEK_TRY(const std::uint64_t u, u64());
  // Zigzag keeps small negatives short: 0, 1, 2, 3 stand for 0, -1, 1, -2.
  return codec_tag::unzigzag(u);
}

Reader::Result<double> Reader::f64() {
  TOLVEK_TRY(const std::uint64_t key, big_endian(8));
  return std::bit_cast<double>(codec_tag::double_bits(key));
}

// Number 0 introduces a new text; n > 0 names the n-th one introduced, counting from 1. Use the
// returned pointer before the next call, as push_back may move the entries.
Reader::Result<Reader::Text*> Reader::intern_entry() {
  TOLVEK_TRY(const std::uint64_t n, u64());
  if (n != 0) {
    if (n > texts_.size()) return Err{CodecError::invalid_intern(n)};
    return &texts_[n - 1];
  }
  TOLVEK_TRY(const std::uint64_t len, u64());
  if (len > remaining()) return Err{CodecError::truncated()};
  const std::string_view text(reinterpret_cast<const char*>(pos_), len);
  if (!tolvek_core::utf8_valid(text)) return Err{CodecError::invalid_utf8()};
  pos_ += len;
  texts_.push_back(Text{text, {}, {}, {}, {}, std::nullopt});
  return &texts_.back();
}

const tolvek_core::SharedBytes& Reader::shared(Text& t) {
  // An empty text has no buffer to make: the empty SharedBytes is it.
  if (t.bytes.size() != t.text.size()) t.bytes = tolvek_core::SharedBytes::copy_of(t.text);
  return t.bytes;
}

Reader::Result<std::string_view> Reader::intern() {
  TOLVEK_TRY(const Text* t, intern_entry());
  return t->text;
}

}  // namespace tolvek_protocol
