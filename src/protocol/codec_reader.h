// Reader: reads one payload, front to back.
//
// A cursor over the caller's bytes and the payload's intern table: the texts
// introduced so far, as views into the input (validated as UTF-8 once, when
// introduced). A text that recurs is decoded once: the table keeps one
// shared buffer of it, which every string, symbol, tag and datom string made
// of it points at, the string, keyword or symbol made of it (shared by
// reference count) and the keyword id it was interned as. So a value costs
// memory in proportion to its payload's bytes, however often a text recurs.
// EDN values are read with an explicit stack, so nesting is bounded by
// tolvek_edn::kMaxNestingDepth rather than by the thread's stack.
// Every operation answers its result or the CodecError that stopped it;
// after an error the reader is not used again.
//
// Ownership: the input must outlive the reader; results own their data.
// Thread-safety: one reader serves one payload on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/keyword_interner.h"
#include "core/result.h"
#include "core/shared_bytes.h"
#include "core/value.h"
#include "edn/edn.h"
#include "protocol/codec_error.h"

namespace tolvek_protocol {

class Reader {
 public:
  template <class T>
  using Result = tolvek_core::Result<T, CodecError>;

  explicit Reader(std::span<const std::uint8_t> input)
      : pos_(input.data()), end_(input.data() + input.size()) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  // TrailingBytes when any byte is left.
  Result<void> finish() const;

  // One raw byte; Truncated when none is left.
  Result<std::uint8_t> byte();
  // `n` raw bytes; Truncated when fewer remain.
  Result<std::span<const std::uint8_t>> fixed(std::uint64_t n);
  // A big-endian unsigned number of `n` bytes (n <= 8).
  Result<std::uint64_t> big_endian(std::size_t n);
  // An unsigned varint: non-minimal forms of at most 10 bytes; the 10th byte
  // gives bit 63 only and must not have its high bit set (LengthOutOfRange).
  Result<std::uint64_t> u64();
  // A zigzag varint.
  Result<std::int64_t> i64();
  // A double from its 8 order-preserving bytes, bits unchanged.
  Result<double> f64();
  // One interned text: a new one (0, length, UTF-8 bytes) or a number.
  Result<std::string_view> intern();

  // One EDN value.
  Result<tolvek_edn::Edn> edn();
  // A varint count and that many EDN values.
  Result<std::vector<tolvek_edn::Edn>> items();
  // One datom value; keywords are interned into `interner`'s base table.
  Result<tolvek_core::Value> value(tolvek_core::KeywordInterner& interner);

 private:
  // An open container while edn() reads its children.
  struct Frame {
    std::uint8_t tag;
    std::uint64_t pending;  // children still to come (a map's keys and values)
    std::size_t start;      // its first child on values_
    std::size_t text;       // a tagged value's tag: its index in texts_
  };

  // Reads one tag and its scalar body into `out`, or opens a frame for a
  // container or tag (answering false).
  Result<bool> scalar_or_open(tolvek_edn::Edn& out);
  // Builds the container of the top frame from its children.
  tolvek_edn::Edn close_frame();

  // One introduced text and what has been made of it so far (Nil, empty or
  // none until first needed).
  struct Text {
    std::string_view text;
    tolvek_core::SharedBytes bytes;
    tolvek_edn::Edn str;
    tolvek_edn::Edn keyword;
    tolvek_edn::Edn symbol;
    std::optional<std::uint64_t> keyword_id;
  };

  // The table entry of one interned text (new or by number).
  Result<Text*> intern_entry();
  // The entry's text as its one shared buffer, made on first use.
  static const tolvek_core::SharedBytes& shared(Text& t);

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::vector<Text> texts_;
  // The interner that the cached keyword ids belong to.
  const tolvek_core::KeywordInterner* ids_of_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<tolvek_edn::Edn> values_;  // children of the open frames
};

}  // namespace tolvek_protocol
