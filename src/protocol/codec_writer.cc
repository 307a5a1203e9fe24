/*
 * Encodes EDN values into bytes. edn() drives the work: head() writes a value's tag and scalar
 * body and pushes a frame for a non-empty container, and the loop feeds that frame's children back
 * to head() one by one. Strings, symbols, keywords and tag names go through intern(), so they
 * share one numbering for the writer's lifetime. Counts, lengths and text numbers are written by
 * u64().
 */
#include "protocol/codec_writer.h"

#include <bit>
#include <cstring>
#include <functional>

#include "protocol/codec.h"
#include "protocol/codec_tags.h"

namespace tolvek_protocol {

using tolvek_edn::Edn;
using tolvek_edn::EdnPair;

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes 0xAC 0x02.
void Writer::u64(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::i64(std::int64_t v) { u64(codec_tag::zigzag(v)); }

void Writer::f64(double d) {
  const std::uint64_t key = codec_tag::double_key(std::bit_cast<std::uint64_t>(d));
  // The highest byte goes first, so comparing the bytes orders them as the keys: 1.0 starts with
  // 0xBF 0xF0.
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(key >> shift));
}

void Writer::intern(std::string_view text) {
  const std::uint64_t hash = std::hash<std::string_view>{}(text);
  if (slots_.empty()) slots_.resize(64);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].number != 0) {
    const Slot& s = slots_[i];
    // Slots hold offsets, not pointers, because out_ may reallocate as it grows. An empty text
    // skips memcmp, as its data pointer may be null.
    if (s.hash == hash && s.size == text.size() &&
        (text.empty() || std::memcmp(out_.data() + s.offset, text.data(), text.size()) == 0)) {
      u64(s.number);
      return;
    }
    i = (i + 1) & mask;
  }
  // Numbers start at 1, which leaves 0 free to announce a new text. A first "ab" is written as 0,
  // 2, 'a', 'b' and later as 1.
  u64(0);
  u64(text.size());
  const std::uint64_t offset = out_.size();
  out_.insert(out_.end(), text.begin(), text.end());
  slots_[i] = Slot{hash, offset, text.size(), ++texts_};
  // Growing past half full keeps empty slots, without which the probe loop might not end. With 64
  // slots, the 33rd text doubles the table.
  if (texts_ * 2 > slots_.size()) grow_table();
}

void Writer::grow_table() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.number == 0) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].number != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void Writer::keyword(const tolvek_core::Keyword& kw) {
  byte(codec_tag::kKeyword);
  if (!kw.namespace_) {
    intern(kw.name);
    return;
  }
  // Joined first because intern() needs one contiguous text; the string "a/b" and a keyword with
  // namespace a and name b share a number.
  scratch_.clear();
  scratch_ += *kw.namespace_;
  scratch_ += '/';
  scratch_ += kw.name;
  intern(scratch_);
}

void Writer::head(const Edn* value) {
  // A chain of tags is written in a loop, then the innermost value.
  while (value->is(Edn::Kind::Tagged)) {
    byte(codec_tag::kTagged);
    intern(value->tag());
    value = &value->inner();
  }
  switch (value->kind()) {
    case Edn::Kind::Nil:
      byte(codec_tag::kNil);
      return;
    case Edn::Kind::Bool:
      byte(codec_tag::kBool);
      byte(value->bool_value() ? 1 : 0);
      return;
    case Edn::Kind::Long:
      byte(codec_tag::kLong);
      i64(value->long_value());
      return;
    case Edn::Kind::Double:
      byte(codec_tag::kDouble);
      f64(value->double_value());
      return;
    case Edn::Kind::Str:
      byte(codec_tag::kStr);
      intern(value->text());
      return;
    case Edn::Kind::Keyword:
      keyword(value->keyword_value());
      return;
    case Edn::Kind::Symbol:
      byte(codec_tag::kSymbol);
      intern(value->text());
      return;
    case Edn::Kind::List:
    case Edn::Kind::Vector:
    case Edn::Kind::Set: {
      const std::uint8_t tag = value->is(Edn::Kind::List)     ? codec_tag::kList
                               : value->is(Edn::Kind::Vector) ? codec_tag::kVector
                                                              : codec_tag::kSet;
      byte(tag);
      const auto items = value->items();
      u64(items.size());
      if (!items.empty()) stack_.push_back(Frame{items.data(), nullptr, items.size(), 0});
      return;
    }
    case Edn::Kind::Map: {
      byte(codec_tag::kMap);
      const auto pairs = value->pairs();
      u64(pairs.size());
      // The payload counts pairs but the frame counts children: two pairs write 2 and leave 4 to
      // visit. An empty map needs no frame.
      if (!pairs.empty()) stack_.push_back(Frame{nullptr, pairs.data(), pairs.size() * 2, 0});
      return;
    }
    case Edn::Kind::Tagged:
      return;  // unwrapped above
  }
}

void Writer::edn(const Edn& value) {
  // The loop stops at the depth it started from, leaving any frames below untouched.
  const std::size_t base = stack_.size();
  head(&value);
  while (stack_.size() > base) {
    Frame& f = stack_.back();
    if (f.next == f.count) {
      stack_.pop_back();
      continue;
    }
    const std::size_t i = f.next++;
    // In a map, even positions are keys and odd ones values: child 3 is the value of pair 1.
    const Edn* child =
        f.items != nullptr ? &f.items[i] : (i % 2 == 0 ? &f.pairs[i / 2].first : &f.pairs[i / 2].second);
    head(child);  // may grow stack_: `f` is not used after this
  }
}

std::vector<std::uint8_t> encode_edn(const Edn& value) {
  Writer w;
  w.edn(value);
  return std::move(w).take();
}

}  // namespace tolvek_protocol
