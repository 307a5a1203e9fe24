// value_order: Value order with the fixed-width variants and strings
// compared inline.
//
// Sorting rows and looking tuples up in rule tables compare values hundreds
// of thousands of times per query, and the out-of-line Value compare
// dominated. Same result as Value's operator<=> for every pair. Pure; safe
// from any thread.
#pragma once

#include <algorithm>
#include <compare>
#include <cstring>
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

}  // namespace tolvek_query::exec
