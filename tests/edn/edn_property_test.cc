// Randomized checks of the EDN printer and order.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "edn/edn.h"

namespace tolvek_edn {
namespace {

using std::strong_ordering;

// Every finite double prints the shortest digits that read back to the same
// bits, in scientific form exactly when m != 0 and (m < 1e-4 or m >= 1e16).
TEST(EdnDoublePropertyTest, RandomDoublesReadBackExactly) {
  // The fixed seed gives the engine the same outputs on each run, so a failing value can be
  // reproduced.
  std::mt19937_64 rng(20240601);
  std::uniform_int_distribution<int> exp10(-30, 30);
  for (int i = 0; i < 100000; ++i) {
    double d;
    if (i % 2 == 0) {
      d = std::bit_cast<double>(rng());  // any bit pattern
      // Infinities and NaN print as words with no digits, point or exponent, so the checks below
      // do not apply to them.
      if (!std::isfinite(d)) continue;
    } else {
      // Values near the plain/scientific switch and other short decimals.
      d = static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) * std::pow(10.0, exp10(rng));
    }
    const std::string text = Edn::Double(d).display();
    double back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    // from_chars stops at the first character it cannot use and still reports success, so only the
    // end pointer shows that nothing is left over after the number.
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    // Bits are compared because -0.0 == 0.0 holds for doubles and would hide a lost sign.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(d)) << text;

    const double m = std::fabs(d);
    // Zero needs its own test: it is below 1e-4 but prints as "0.0". The limits are uneven, so
    // 1e-4 itself stays plain while 1e16 is already scientific.
    const bool scientific = m != 0 && (m < 1e-4 || m >= 1e16);
    ASSERT_EQ(text.find('e') != std::string::npos, scientific) << text;
    // The exponent carries no plus sign: the text is "1e16", where std::to_chars writes "1e+16".
    ASSERT_EQ(text.find('+'), std::string::npos) << text;
    if (!scientific) {
      const size_t dot = text.find('.');
      ASSERT_NE(dot, std::string::npos) << text;
      // A digit must follow the point, so "1." would fail where "1.0" passes.
      ASSERT_LT(dot + 1, text.size()) << text;
    }
    // No other form with fewer significant digits reads back.
    char shortest[64];
    // Without a precision argument to_chars writes the fewest digits that read back exactly. The
    // longest such text for a double has 24 characters, so the 64 bytes suffice and r.ec is not
    // looked at.
    const auto r = std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific);
    const std::string ref(shortest, r.ptr);
    // Counts the digits before the exponent: "1.5e-05" gives 2. Without an 'e', find returns npos
    // and substr keeps the whole text.
    const auto digits = [](std::string_view s) {
      size_t n = 0;
      for (char c : s.substr(0, s.find('e'))) n += (c >= '0' && c <= '9') ? 1 : 0;
      return n;
    };
    // Plain form pads with zeros, so its count may differ from the reference: "100.0" has four
    // digits where "1e+02" has one.
    if (scientific) {
      ASSERT_EQ(digits(text), digits(ref)) << text << " vs " << ref;
    }
  }
}

// A small value domain, so that random draws collide and equal values meet.
class RandomEdn {
 public:
  // Two generators with the same seed return the same values as long as they are called with the
  // same depths in the same order. Both order tests rely on this.
  explicit RandomEdn(uint64_t seed) : rng_(seed) {}

  Edn value(int depth) {
    // Kinds 0 to 6 have no children. At depth 0 only those can be drawn, which ends the recursion,
    // so a new container kind must be numbered 7 or higher.
    const int kind = pick(depth > 0 ? 12 : 7);
    switch (kind) {
      case 0:
        return Edn::Nil();
      case 1:
        return Edn::Bool(pick(2) == 1);
      case 2: {
        // The two extremes would expose an order computed by subtraction, which overflows for
        // INT64_MIN and 1.
        static const int64_t longs[] = {INT64_MIN, -1, 0, 1, 2, INT64_MAX};
        return Edn::Long(longs[pick(6)]);
      }
      case 3: {
        static const uint64_t bits[] = {
            0x0000000000000000ULL,  // 0.0
            0x8000000000000000ULL,  // -0.0
            0x7FF8000000000000ULL,  // NaN
            0x7FF8000000000001ULL,  // NaN, other payload
            0xFFF8000000000000ULL,  // negative NaN
            0x7FF0000000000000ULL,  // inf
            0xFFF0000000000000ULL,  // -inf
            0x3FF0000000000000ULL,  // 1.0
            0xBFF0000000000000ULL,  // -1.0
            0x0000000000000001ULL,  // smallest subnormal
        };
        // bit_cast keeps the sign and payload of each NaN, which the order tells apart. The
        // argument of pick must match the table length.
        return Edn::Double(std::bit_cast<double>(bits[pick(10)]));
      }
      case 4:
        return Edn::Str(text());
      case 5: {
        static const char* kws[] = {"a", "b", "a/a", "a/b", "b/a", "/"};
        return Edn::keyword(kws[pick(6)]);
      }
      case 6:
        return Edn::Symbol(text());
      case 7:
        return Edn::List(items(depth));
      case 8:
        return Edn::Vector(items(depth));
      case 9: {
        std::vector<EdnPair> pairs;
        // Draws zero to two pairs, and keys may repeat. The two arguments may be evaluated in
        // either order, so the values made from one seed can differ between compilers.
        for (int i = pick(3); i > 0; --i) pairs.emplace_back(value(depth - 1), value(depth - 1));
        return Edn::Map(std::move(pairs));  // unsorted is fine: the order works on stored sequences
      }
      case 10:
        return Edn::Set(items(depth));
      default:
        return Edn::Tagged(pick(2) == 0 ? "inst" : "t", value(depth - 1));
    }
  }

 private:
  // Returns 0 to n - 1; n must be positive, as the remainder by zero is undefined.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  std::string text() {
    // The last text ends in the middle of a two-byte character, so ordering and printing also meet
    // ill-formed UTF-8.
    static const char* texts[] = {"", "a", "ab", "b", "\xC3\xA9", "a\xC3"};
    return texts[pick(6)];
  }
  std::vector<Edn> items(int depth) {
    std::vector<Edn> out;
    // The depth drops by one here, and in the map and tagged cases, on each step down.
    for (int i = pick(4); i > 0; --i) out.push_back(value(depth - 1));
    return out;
  }
  std::mt19937_64 rng_;
};

// A straightforward recursive statement of the order, to check the
// iterative walk against.
strong_ordering reference_cmp(const Edn& a, const Edn& b) {
  // Kinds compare by their enumerator values, so reordering the enum changes the order of values.
  // Past this line both sides have the same kind, which lets the accessors below be used on a and
  // b alike.
  if (a.kind() != b.kind()) return a.kind() <=> b.kind();
  const auto bytes = [](std::string_view x, std::string_view y) {
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // Where char is signed, 0xC3 would be negative and sort before ASCII letters; the casts make
      // it sort after them.
      const auto c = static_cast<unsigned char>(x[i]) <=> static_cast<unsigned char>(y[i]);
      if (c != 0) return c;
    }
    return x.size() <=> y.size();
  };
  const auto seq = [](std::span<const Edn> x, std::span<const Edn> y) {
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (auto c = reference_cmp(x[i], y[i]); c != 0) return c;
    }
    return x.size() <=> y.size();
  };
  const auto key = [](double d) {
    const uint64_t b = std::bit_cast<uint64_t>(d);
    // Turns the bits into an unsigned key that grows with the order. Negatives are inverted, so
    // larger magnitudes come first; the others get the top bit. Thus -1.0 gives
    // 0x400FFFFFFFFFFFFF, -0.0 gives 0x7FFFFFFFFFFFFFFF and 0.0 gives 0x8000000000000000.
    return (b >> 63) ? ~b : (b | (1ULL << 63));
  };
  switch (a.kind()) {
    case Edn::Kind::Nil:
      return strong_ordering::equal;
    case Edn::Kind::Bool:
      return a.bool_value() <=> b.bool_value();
    case Edn::Kind::Long:
      return a.long_value() <=> b.long_value();
    case Edn::Kind::Double:
      return key(a.double_value()) <=> key(b.double_value());
    case Edn::Kind::Str:
    case Edn::Kind::Symbol:
      return bytes(a.text(), b.text());
    case Edn::Kind::Keyword: {
      const auto& x = a.keyword_value();
      const auto& y = b.keyword_value();
      // false sorts before true, so a keyword without a namespace comes before one that has it,
      // even an empty one.
      if (x.namespace_.has_value() != y.namespace_.has_value())
        return x.namespace_.has_value() <=> y.namespace_.has_value();
      if (x.namespace_) {
        if (auto c = bytes(*x.namespace_, *y.namespace_); c != 0) return c;
      }
      return bytes(x.name, y.name);
    }
    case Edn::Kind::Map: {
      const auto x = a.pairs();
      const auto y = b.pairs();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (auto c = reference_cmp(x[i].first, y[i].first); c != 0) return c;
        // The value of a pair is compared before the next key, so the first differing pair settles
        // the result.
        if (auto c = reference_cmp(x[i].second, y[i].second); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case Edn::Kind::Tagged:
      if (auto c = bytes(a.tag(), b.tag()); c != 0) return c;
      return reference_cmp(a.inner(), b.inner());
    default:
      return seq(a.items(), b.items());
  }
}

// Putting the literal 0 on the left swaps the sides: less becomes greater, and equal stays equal.
strong_ordering reverse(strong_ordering o) { return 0 <=> o; }

TEST(EdnOrderPropertyTest, TotalAntisymmetricTransitiveAndAgreesWithEquality) {
  RandomEdn gen(7);
  std::vector<Edn> values;
  for (int i = 0; i < 90; ++i) values.push_back(gen.value(i % 4));
  // Rebuilt copies (no shared nodes) of some values, so structural equality
  // is exercised apart from the shared-node shortcut.
  RandomEdn again(7);
  // values[90 + i] repeats values[i] only while both loops pass the same depths.
  for (int i = 0; i < 30; ++i) values.push_back(again.value(i % 4));

  const size_t n = values.size();
  std::vector<std::vector<strong_ordering>> c(n, std::vector<strong_ordering>(n, strong_ordering::equal));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      c[i][j] = values[i].cmp(values[j]);
      ASSERT_EQ(c[i][j], reference_cmp(values[i], values[j]))
          << values[i].debug() << " vs " << values[j].debug();
      ASSERT_EQ(values[i] == values[j], c[i][j] == 0) << values[i].debug() << " vs " << values[j].debug();
      ASSERT_EQ(values[i].partial_cmp(values[j]), c[i][j]);
    }
    ASSERT_EQ(c[i][i], strong_ordering::equal) << values[i].debug();
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      ASSERT_EQ(c[i][j], reverse(c[j][i]));
      // The triple loop reads the stored table, so 120 values need 14,400 pairs of comparisons and
      // not 1,728,000.
      for (size_t k = 0; k < n; ++k) {
        if (c[i][j] <= 0 && c[j][k] <= 0) {
          ASSERT_TRUE(c[i][k] <= 0) << i << " " << j << " " << k;
          // One strict step makes the whole chain strict: from x < y and y == z must follow x < z.
          if (c[i][j] < 0 || c[j][k] < 0) {
            ASSERT_TRUE(c[i][k] < 0);
          }
        }
      }
    }
  }
}

TEST(EdnOrderPropertyTest, EqualValuesPrintAlike) {
  RandomEdn a(99), b(99);
  for (int i = 0; i < 2000; ++i) {
    // Both generators must advance in step; an extra draw from one would make all later pairs
    // unrelated.
    const Edn x = a.value(3);
    const Edn y = b.value(3);
    ASSERT_EQ(x, y);
    ASSERT_EQ(x.display(), y.display());
    ASSERT_EQ(x.debug(), y.debug());
  }
}

}  // namespace
}  // namespace tolvek_edn
