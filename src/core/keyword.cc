/*
 * Splits, prints, orders and hashes keywords. An absent namespace stays distinct from an empty one
 * throughout: the first prints as ":name", the second as ":/name".
 */
#include "core/keyword.h"

#include "core/debug_quote.h"

namespace tolvek_core {

namespace {

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned char
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

}  // namespace

Keyword Keyword::parse(std::string_view text) {
  const size_t slash = text.find('/');
  // "db/ident" is split, while "/x", "x/" and "/" stay whole. Only the first slash counts, so
  // "a/b/c" has namespace "a" and name "b/c".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) {
    return Keyword(std::nullopt, std::string(text));
  }
  return Keyword(std::string(text.substr(0, slash)), std::string(text.substr(slash + 1)));
}

std::string Keyword::display() const {
  std::string out;
  // The 2 leaves room for the colon and the slash.
  out.reserve(2 + name.size() + (namespace_ ? namespace_->size() : 0));
  out += ':';
  if (namespace_) {
    out += *namespace_;
    out += '/';
  }
  out += name;
  return out;
}

std::string Keyword::debug() const {
  std::string out = "Keyword { namespace: ";
  if (namespace_) {
    out += "Some(";
    append_debug_quote(out, *namespace_);
    out += ')';
  } else {
    out += "None";
  }
  out += ", name: ";
  append_debug_quote(out, name);
  out += " }";
  return out;
}

std::strong_ordering operator<=>(const Keyword& a, const Keyword& b) {
  // Past this test both namespaces are present or both absent, so checking only a's is enough
  // before both are dereferenced.
  if (a.namespace_.has_value() != b.namespace_.has_value()) {
    return a.namespace_.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (a.namespace_) {
    if (auto c = compare_bytes(*a.namespace_, *b.namespace_); c != 0) return c;
  }
  return compare_bytes(a.name, b.name);
}

size_t KeywordHash::operator()(const Keyword& k) const noexcept {
  size_t h = std::hash<std::string_view>{}(k.name);
  // Distinguish an absent namespace from an empty one.
  const size_t ns = k.namespace_ ? std::hash<std::string_view>{}(*k.namespace_) + 1 : 0;
  // The shifts treat the two hashes differently, so :a/b and :b/a do not collide as they could
  // under a plain xor.
  return h ^ (ns + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace tolvek_core
