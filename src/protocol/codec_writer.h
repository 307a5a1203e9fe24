// Writer: builds one EDN payload.
//
// Everything is appended to one growing byte buffer. The intern table maps
// each text already written to its number; it is an open-addressing table
// whose entries point at the text's bytes inside the output buffer, so
// interning a text allocates nothing beyond the table's own growth. Nested
// values are written with an explicit stack, so any value encodes whatever
// its depth. The writer never sorts and never removes duplicates.
//
// Ownership: the writer owns its buffer until take(). Thread-safety: one
// writer serves one payload on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/keyword.h"
#include "edn/edn.h"

namespace tolvek_protocol {

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // One EDN value: its tag byte and body.
  void edn(const tolvek_edn::Edn& value);
  // One text: 0, byte length and the bytes the first time; its number after.
  void intern(std::string_view text);
  // Tag 0x61 and the keyword's text (namespace/name, or the name alone).
  void keyword(const tolvek_core::Keyword& kw);

  // Primitives: one raw byte, an unsigned varint (shortest form), a zigzag
  // varint, a double's 8 order-preserving bytes.
  void byte(std::uint8_t b) { out_.push_back(b); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double d);

  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t offset = 0;  // of the text's bytes in out_
    std::uint64_t size = 0;
    std::uint64_t number = 0;  // 0: empty slot
  };
  struct Frame {
    const tolvek_edn::Edn* items;      // List, Vector, Set
    const tolvek_edn::EdnPair* pairs;  // Map (keys and values interleaved)
    std::size_t count;                 // children: items, or 2 x pairs
    std::size_t next;
  };

  // Writes `value`'s tags and head; a non-empty container's children are
  // left to the caller's loop through a pushed frame.
  void head(const tolvek_edn::Edn* value);
  void grow_table();

  std::vector<std::uint8_t> out_;
  std::vector<Slot> slots_;  // size a power of two, at most half full
  std::uint64_t texts_ = 0;
  std::string scratch_;  // a keyword's text while it is interned
  std::vector<Frame> stack_;
};

}  // namespace tolvek_protocol
