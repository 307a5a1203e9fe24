// Reading EDN values: an explicit stack of open containers, their children
// gathered on one shared value stack, each container built once its last
// child has arrived (so a declared count never allocates on its own).
#include <algorithm>
#include <iterator>

#include "protocol/codec.h"
#include "protocol/codec_reader.h"
#include "protocol/codec_tags.h"

namespace tolvek_protocol {

using tolvek_core::Err;
using tolvek_edn::Edn;
using tolvek_edn::EdnPair;

Reader::Result<bool> Reader::scalar_or_open(Edn& out) {
  TOLVEK_TRY(const std::uint8_t tag, byte());
  switch (tag) {
    case codec_tag::kNil:
      out = Edn::Nil();
      return true;
    case codec_tag::kBool: {
      TOLVEK_TRY(const std::uint8_t b, byte());
      out = Edn::Bool(b != 0);
      return true;
    }
    case codec_tag::kLong: {
      TOLVEK_TRY(const std::int64_t n, i64());
      out = Edn::Long(n);
      return true;
    }
    case codec_tag::kDouble: {
      TOLVEK_TRY(const double d, f64());
      out = Edn::Double(d);
      return true;
    }
    case codec_tag::kKeyword: {
      TOLVEK_TRY(Text* const t, intern_entry());
      if (!t->keyword.is(Edn::Kind::Keyword)) t->keyword = Edn::keyword(t->text);
      out = t->keyword;
      return true;
    }
    case codec_tag::kStr: {
      TOLVEK_TRY(Text* const t, intern_entry());
      if (!t->str.is(Edn::Kind::Str)) t->str = Edn::Str(shared(*t));
      out = t->str;
      return true;
    }
    case codec_tag::kSymbol: {
      TOLVEK_TRY(Text* const t, intern_entry());
      if (!t->symbol.is(Edn::Kind::Symbol)) t->symbol = Edn::Symbol(shared(*t));
      out = t->symbol;
      return true;
    }
    case codec_tag::kList:
    case codec_tag::kVector:
    case codec_tag::kMap:
    case codec_tag::kSet:
    case codec_tag::kTagged:
      break;
    default:
      return Err{CodecError::unknown_tag(tag)};
  }
  // A container or a tag: one level deeper.
  if (frames_.size() >= tolvek_edn::kMaxNestingDepth) return Err{CodecError::length_out_of_range()};
  Frame f{tag, 1, values_.size(), 0};
  if (tag == codec_tag::kTagged) {
    TOLVEK_TRY(const Text* const t, intern_entry());
    f.text = static_cast<std::size_t>(t - texts_.data());
  } else {
    TOLVEK_TRY(const std::uint64_t count, u64());
    // A map's children are its keys and values; a count beyond half the
    // range can never be met by the input, so saturating changes nothing.
    f.pending = tag != codec_tag::kMap ? count : (count > UINT64_MAX / 2 ? UINT64_MAX : count * 2);
  }
  frames_.push_back(f);
  return false;
}

namespace {

// A stable sort: insertion sort for the short runs most maps and sets are,
// std::stable_sort (which allocates a buffer) beyond.
template <class T, class Less>
void sort_stably(std::vector<T>& v, Less less) {
  if (v.size() > 16) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!less(v[i], v[i - 1])) continue;
    T moving = std::move(v[i]);
    std::size_t j = i;
    do {
      v[j] = std::move(v[j - 1]);
      --j;
    } while (j > 0 && less(moving, v[j - 1]));
    v[j] = std::move(moving);
  }
}

}  // namespace

Edn Reader::close_frame() {
  const Frame f = frames_.back();
  frames_.pop_back();
  const auto first = values_.begin() + static_cast<std::ptrdiff_t>(f.start);
  Edn out;
  switch (f.tag) {
    case codec_tag::kTagged:
      // The tag shares the text's buffer: a recurring tag is not copied.
      out = Edn::Tagged(shared(texts_[f.text]), std::move(*first));
      break;
    case codec_tag::kMap: {
      std::vector<EdnPair> pairs;
      pairs.reserve(static_cast<std::size_t>(values_.end() - first) / 2);
      for (auto it = first; it != values_.end(); it += 2)
        pairs.emplace_back(std::move(it[0]), std::move(it[1]));
      // Stable: entries with equal keys keep their payload order.
      sort_stably(pairs, [](const EdnPair& a, const EdnPair& b) { return a.first.cmp(b.first) < 0; });
      out = Edn::Map(std::move(pairs));
      break;
    }
    default: {
      std::vector<Edn> items(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
      if (f.tag == codec_tag::kSet) {
        sort_stably(items, [](const Edn& a, const Edn& b) { return a.cmp(b) < 0; });
        items.erase(std::unique(items.begin(), items.end()), items.end());
        out = Edn::Set(std::move(items));
      } else if (f.tag == codec_tag::kList) {
        out = Edn::List(std::move(items));
      } else {
        out = Edn::Vector(std::move(items));
      }
      break;
    }
  }
  values_.erase(first, values_.end());
  return out;
}

Reader::Result<Edn> Reader::edn() {
  const std::size_t base = frames_.size();
  Edn value;
  for (;;) {
    auto complete = scalar_or_open(value);
    if (!complete.ok()) {
      // The reader is not used after an error; drop what was gathered.
      frames_.resize(base);
      values_.clear();
      return Err{std::move(complete).error()};
    }
    if (!*complete) {
      if (frames_.back().pending != 0) continue;
      value = close_frame();  // an empty collection
    }
    // `value` is complete: hand it to the open containers, closing each one
    // whose last child it is.
    for (;;) {
      if (frames_.size() == base) return value;
      values_.push_back(std::move(value));
      if (--frames_.back().pending != 0) break;
      value = close_frame();
    }
  }
}

Reader::Result<std::vector<Edn>> Reader::items() {
  TOLVEK_TRY(const std::uint64_t count, u64());
  std::vector<Edn> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReservedElements)));
  for (std::uint64_t i = 0; i < count; ++i) {
    TOLVEK_TRY(Edn item, edn());
    out.push_back(std::move(item));
  }
  return out;
}

tolvek_core::Result<Edn, CodecError> decode_edn(ByteView payload) {
  Reader r(payload);
  TOLVEK_TRY(Edn value, r.edn());
  TOLVEK_CHECK(r.finish());
  return value;
}

}  // namespace tolvek_protocol
