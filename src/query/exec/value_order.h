// value_order: Value order with the fixed-width variants and strings
// compared inline; value_order_key: a 64-bit key sorts compare first.
//
// Sorting rows and looking tuples up in rule tables compare values hundreds
// of thousands of times per query, and the out-of-line Value compare
// dominated. Same result as Value's operator<=> for every pair. Pure; safe
// from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/value.h"

namespace tolvek_query::exec {

inline std::strong_ordering value_order(const tolvek_core::Value& a, const tolvek_core::Value& b) {
  using K = tolvek_core::Value::Kind;
  if (a.kind() != b.kind()) return a.index() <=> b.index();
  switch (a.kind()) {
    case K::Long:
      return a.as_long() <=> b.as_long();
    case K::Ref:
      return a.as_ref().raw() <=> b.as_ref().raw();
    case K::Keyword:
      return a.as_keyword() <=> b.as_keyword();
    case K::Instant:
      return a.as_instant() <=> b.as_instant();
    case K::Bool:
      return a.as_bool() <=> b.as_bool();
    case K::Str: {
      // Unsigned bytes, a shorter prefix first.
      const std::string_view x = a.as_str(), y = b.as_str();
      const size_t n = std::min(x.size(), y.size());
      const int c = n == 0 || x.data() == y.data() ? 0 : std::memcmp(x.data(), y.data(), n);
      if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
      return x.size() <=> y.size();
    }
    default:
      return a <=> b;
  }
}

// An order-preserving 64-bit key of a value within its kind, for the kinds
// that have one: for a and b of one such kind, key(a) < key(b) implies a
// before b, and a before b implies key(a) <= key(b). Strings by their first
// eight bytes (zero-padded, so a tie falls back to the full comparison).
// A sort compares these keys first and whole values only on a tie.
inline std::optional<uint64_t> value_order_key(const tolvek_core::Value& v) {
  using K = tolvek_core::Value::Kind;
  constexpr uint64_t kSign = uint64_t{1} << 63;
  switch (v.kind()) {
    case K::Long:
      return static_cast<uint64_t>(v.as_long()) ^ kSign;
    case K::Ref:
      return v.as_ref().raw();
    case K::Keyword:
      return v.as_keyword();
    case K::Str: {
      const std::string_view s = v.as_str();
      std::array<unsigned char, 8> head{};
      if (!s.empty()) std::memcpy(head.data(), s.data(), std::min(s.size(), head.size()));
      uint64_t key = 0;
      for (unsigned char b : head) key = key << 8 | b;
      return key;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace tolvek_query::exec
