// Random EDN values of every variant for the codec's round-trip and fuzz
// tests. Payloads are drawn often from edge pools (NaN payloads, signed
// zeros, integer extremes, repeated and multi-byte texts, keyword texts with
// slashes), so repeated texts, equal map keys and equal set elements occur.
//
// Keywords are made so that their text reads back as the same keyword
// (Keyword::parse of the text gives it back). Maps and sets are left in
// generated order, unsorted and with duplicates: canonical() gives what a
// reader answers for them.
//
// One generator per test; not thread-safe; outputs depend only on the seed.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "edn/edn.h"

namespace tolvek_protocol::testing {

class EdnGen {
 public:
  explicit EdnGen(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  tolvek_edn::Edn value(int depth) {
    using tolvek_edn::Edn;
    const std::size_t kinds = depth > 0 ? 12 : 7;
    switch (below(kinds)) {
      case 0:
        return Edn::Nil();
      case 1:
        return Edn::Bool(below(2) == 1);
      case 2: {
        static constexpr std::int64_t kPool[] = {0,  1,   -1,        63,        -64,
                                                 64, 300, INT64_MAX, INT64_MIN, INT64_MIN + 1};
        return Edn::Long(below(2) == 0 ? kPool[below(std::size(kPool))] : static_cast<std::int64_t>(rng_()));
      }
      case 3: {
        static constexpr std::uint64_t kPool[] = {0x0000000000000000, 0x8000000000000000, 0x7FF0000000000000,
                                                  0xFFF0000000000000, 0x7FF8000000000000, 0x7FF0000000000001,
                                                  0xFFFFFFFFFFFFFFFF, 0x7FF8DEADBEEF0001, 0x3FF0000000000000,
                                                  0xBFF0000000000000, 0x0000000000000001, 0x8000000000000001};
        return Edn::Double(std::bit_cast<double>(below(2) == 0 ? kPool[below(std::size(kPool))] : rng_()));
      }
      case 4:
        return Edn::Str(text());
      case 5:
        return Edn::Keyword(keyword());
      case 6:
        return Edn::Symbol(text());
      case 7:
        return Edn::List(items(depth));
      case 8:
        return Edn::Vector(items(depth));
      case 9: {
        std::vector<tolvek_edn::EdnPair> pairs;
        const std::size_t n = below(5);
        for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(value(depth - 1), value(depth - 1));
        if (n > 1 && below(3) == 0) pairs.emplace_back(pairs[0].first, value(depth - 1));  // equal keys
        return Edn::Map(std::move(pairs));
      }
      case 10: {
        std::vector<Edn> v = items(depth);
        if (!v.empty() && below(2) == 0) v.push_back(v[below(v.size())]);  // a duplicate
        return Edn::Set(std::move(v));
      }
      default:
        return Edn::Tagged(text(), value(depth - 1));
    }
  }

  std::string text() {
    static const char* kPool[] = {
        "", "a", "a/b", "x", "inst", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", "/", "a/", "with space"};
    if (below(3) != 0) return std::string(kPool[below(std::size(kPool))]);
    if (below(20) == 0) return std::string(200 + below(300), 'z');
    std::string s;
    const std::size_t n = below(12);
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(0x20 + below(95));
    return s;
  }

  tolvek_core::Keyword keyword() {
    static const char* kNs[] = {"db", "person", "x.y", "\xC3\xA9"};
    static const char* kNames[] = {"ident", "name", "b/c", "/", "a/", "\xF0\x9F\x98\x80", "x"};
    if (below(3) == 0) {
      // No namespace: a name without "/" (or one that cannot be split).
      static const char* kBare[] = {"", "name", "/", "a/", "/x"};
      return tolvek_core::Keyword(std::nullopt, kBare[below(std::size(kBare))]);
    }
    return tolvek_core::Keyword(std::string(kNs[below(std::size(kNs))]), kNames[below(std::size(kNames))]);
  }

 private:
  std::vector<tolvek_edn::Edn> items(int depth) {
    std::vector<tolvek_edn::Edn> out;
    const std::size_t n = below(6);
    for (std::size_t i = 0; i < n; ++i) out.push_back(value(depth - 1));
    return out;
  }

  std::mt19937_64 rng_;
};

// What the reader answers for `v`: maps sorted stably by key, sets sorted
// and without elements equal to their predecessor, at every level.
inline tolvek_edn::Edn canonical(const tolvek_edn::Edn& v) {
  using tolvek_edn::Edn;
  switch (v.kind()) {
    case Edn::Kind::List:
    case Edn::Kind::Vector:
    case Edn::Kind::Set: {
      std::vector<Edn> items;
      for (const Edn& e : v.items()) items.push_back(canonical(e));
      if (v.is(Edn::Kind::List)) return Edn::List(std::move(items));
      if (v.is(Edn::Kind::Vector)) return Edn::Vector(std::move(items));
      std::stable_sort(items.begin(), items.end(), [](const Edn& a, const Edn& b) { return a.cmp(b) < 0; });
      std::vector<Edn> kept;
      for (Edn& e : items) {
        if (kept.empty() || !(kept.back() == e)) kept.push_back(std::move(e));
      }
      return Edn::Set(std::move(kept));
    }
    case Edn::Kind::Map: {
      std::vector<tolvek_edn::EdnPair> pairs;
      for (const auto& [k, val] : v.pairs()) pairs.emplace_back(canonical(k), canonical(val));
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const auto& a, const auto& b) { return a.first.cmp(b.first) < 0; });
      return Edn::Map(std::move(pairs));
    }
    case Edn::Kind::Tagged:
      return Edn::Tagged(std::string(v.tag()), canonical(v.inner()));
    default:
      return v;
  }
}

}  // namespace tolvek_protocol::testing
