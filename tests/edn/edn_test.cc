/*
 * Checks Edn values against fixed expectations: their order and equality, lookup in maps, keyword
 * splitting, the display, shortened and debug texts, and how nested or shared values are copied
 * and freed. Short helpers build the values, and the table-driven tests loop over rows that pair
 * inputs with a label or the expected text. The depth tests build their deep values with a loop,
 * so that only the code under test could recurse. The tests share nothing but constants and can
 * run in any order.
 */
#include "edn/edn.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tolvek_edn {
namespace {

using tolvek_core::Keyword;

Edn L(int64_t n) { return Edn::Long(n); }
Edn D(double d) { return Edn::Double(d); }
Edn S(std::string s) { return Edn::Str(std::move(s)); }
// Goes through Edn::keyword, which splits the text at a slash. Tests that need an empty namespace
// build a Keyword themselves, because a leading slash stays in the name: "/x" has no namespace.
Edn K(std::string_view s) { return Edn::keyword(s); }
Edn Vec(std::vector<Edn> v) { return Edn::Vector(std::move(v)); }
// Sets the exact sign and payload bits, since NaNs with different bits are different values here.
Edn NaNWithBits(uint64_t bits) { return D(std::bit_cast<double>(bits)); }

constexpr double kInf = std::numeric_limits<double>::infinity();
// This and kNegNaN differ only in the sign bit but sit at opposite ends of the doubles: kNegNaN
// below -inf, kPosNaN above inf.
const Edn kPosNaN = NaNWithBits(0x7FF8000000000000ULL);
const Edn kNegNaN = NaNWithBits(0xFFF8000000000000ULL);

// ---- order and equality ----

// Each row: a < b strictly, and neither equals the other.
TEST(EdnOrderTest, StrictlyOrderedPairs) {
  // Many rows set a later part against the part that must decide. In a/z before b/a the names
  // alone would give the opposite answer, and {:a 9} before {:b 0} does the same for map keys and
  // values. Keep that tension when adding rows, or a wrong precedence could pass.
  const struct {
    const char* what;
    Edn a, b;
  } cases[] = {
      {"long before double", L(1), D(1.0)},
      {"most negative long first", L(INT64_MIN), L(INT64_MIN + 1)},
      {"most negative long before -1", L(INT64_MIN), L(-1)},
      {"-0.0 before 0.0", D(-0.0), D(0.0)},
      {"inf before positive NaN", D(kInf), kPosNaN},
      {"negative NaN before -inf", kNegNaN, D(-kInf)},
      {"NaNs by bits", NaNWithBits(0x7FF8000000000000ULL), NaNWithBits(0x7FF8000000000001ULL)},
      {"-1.5 before -1.0", D(-1.5), D(-1.0)},
      {"false before true", Edn::Bool(false), Edn::Bool(true)},
      {"nil before false", Edn::Nil(), Edn::Bool(false)},
      {"ab before abc", S("ab"), S("abc")},
      {"abc before b", S("abc"), S("b")},
      {"ASCII before 0xC3 after the same prefix", S("a~"), S("a\xC3\xA9")},
      {"empty text first", S(""), S("a")},
      {"string before keyword", S("z"), K("a")},
      {"keyword before symbol", K("z"), Edn::Symbol("a")},
      {"no namespace before a namespace", K("b"), K("a/a")},
      {"no namespace before empty namespace", Edn::Keyword(Keyword(std::nullopt, "z")),
       Edn::Keyword(Keyword("", "a"))},
      {"same namespace: a before b", K("a/a"), K("a/b")},
      {"same namespace: b before c", K("a/b"), K("a/c")},
      {"namespace decides before name", K("a/z"), K("b/a")},
      {"list before vector", Edn::List({L(1), L(2)}), Vec({L(1), L(2)})},
      {"prefix vector first", Vec({L(1), L(2)}), Vec({L(1), L(2), L(0)})},
      {"first difference decides", Vec({L(1), L(1), L(9)}), Vec({L(1), L(2)})},
      {"empty vector first", Vec({}), Vec({Edn::Nil()})},
      {"vector before map", Vec({L(9)}), Edn::Map({})},
      {"map keys before values", Edn::Map({{K("a"), L(9)}}), Edn::Map({{K("b"), L(0)}})},
      {"map values when keys equal", Edn::Map({{K("a"), L(1)}}), Edn::Map({{K("a"), L(2)}})},
      {"map prefix first", Edn::Map({{K("a"), L(1)}}), Edn::Map({{K("a"), L(1)}, {K("b"), L(0)}})},
      {"map before set", Edn::Map({{L(9), L(9)}}), Edn::Set({})},
      {"set before tagged", Edn::Set({L(9)}), Edn::Tagged("a", Edn::Nil())},
      {"tags bytewise", Edn::Tagged("inst", L(9)), Edn::Tagged("uuid", L(0))},
      {"equal tags: inner decides", Edn::Tagged("inst", L(1)), Edn::Tagged("inst", L(2))},
      {"tag chain", Edn::Tagged("a", Edn::Tagged("b", L(1))), Edn::Tagged("a", Edn::Tagged("b", L(2)))},
      {"nested difference", Vec({Vec({L(1), S("x")})}), Vec({Vec({L(1), S("y")})})},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.a.cmp(c.b) < 0) << c.what;
    // The swapped call catches an order that answers "less" whichever way round it is asked.
    EXPECT_TRUE(c.b.cmp(c.a) > 0) << c.what;
    EXPECT_FALSE(c.a == c.b) << c.what;
    EXPECT_TRUE(c.a.partial_cmp(c.b) < 0) << c.what;
  }
}

TEST(EdnOrderTest, EqualPairs) {
  // Both sides of a row are separate constructions, so for nested values equality must come from
  // comparing contents. The NaN row differs from the built-in ==, under which a NaN is unequal
  // even to itself.
  const struct {
    const char* what;
    Edn a, b;
  } cases[] = {
      {"nil", Edn::Nil(), Edn::Nil()},
      {"NaN with the same bits", kPosNaN, NaNWithBits(0x7FF8000000000000ULL)},
      {"texts", S("abc"), S("abc")},
      {"keywords", K("a/b"), Edn::Keyword(Keyword("a", "b"))},
      {"nested", Vec({Edn::Set({L(1)}), Edn::Map({{K("a"), S("x")}})}),
       Vec({Edn::Set({L(1)}), Edn::Map({{K("a"), S("x")}})})},
      {"tagged", Edn::Tagged("inst", L(5)), Edn::Tagged("inst", L(5))},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.a == c.b) << c.what;
    EXPECT_TRUE(c.a.cmp(c.b) == 0) << c.what;
    EXPECT_TRUE(c.a.partial_cmp(c.b) == 0) << c.what;
  }
}

TEST(EdnOrderTest, DistinctButSimilarValuesAreUnequal) {
  // The kind is part of the value, so 1 and 1.0 differ although they are numerically equal. The
  // next line does the same for the sign of zero, which the built-in == ignores.
  EXPECT_NE(L(1), D(1.0));
  EXPECT_NE(D(0.0), D(-0.0));
  EXPECT_NE(Edn::List({L(1)}), Vec({L(1)}));
  EXPECT_NE(S("a"), Edn::Symbol("a"));
  // A missing namespace and an empty one are distinct, even though both have no characters to
  // show.
  EXPECT_NE(Edn::Keyword(Keyword(std::nullopt, "a")), Edn::Keyword(Keyword("", "a")));
  // Same members in a different stored order are different values.
  EXPECT_NE(Edn::Set({L(1), L(2)}), Edn::Set({L(2), L(1)}));
}

TEST(EdnOrderTest, CopiesShareButCompareEqual) {
  const Edn a = Vec({S("x"), Edn::Map({{K("k"), L(1)}})});
  const Edn b = a;  // same node
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.cmp(b), std::strong_ordering::equal);
  Edn c = b;
  c = Edn::Nil();
  // Giving c a new value must release only c's share and leave the node that a and b still use.
  EXPECT_EQ(a, b);
}

// ---- get and keyword ----

TEST(EdnAccessTest, GetScansPairsInStoredOrder) {
  // Edn::Map keeps both entries for :a, and get returns the first, so the answer is 1 and not 2.
  const Edn m = Edn::Map({{K("a"), L(1)}, {K("a"), L(2)}, {K("b"), L(3)}});
  ASSERT_NE(m.get(K("a")), nullptr);
  EXPECT_EQ(*m.get(K("a")), L(1));
  EXPECT_EQ(*m.get(K("b")), L(3));
  EXPECT_EQ(m.get(K("c")), nullptr);
  // Keys match by Edn equality, so the string "a" does not find the keyword :a.
  EXPECT_EQ(m.get(S("a")), nullptr);
  // The vector holds the key followed by a value, yet get searches only maps and answers nullptr
  // for other kinds.
  EXPECT_EQ(Vec({K("a"), L(1)}).get(K("a")), nullptr);
  EXPECT_EQ(Edn::Nil().get(K("a")), nullptr);
}

TEST(EdnAccessTest, KeywordSplitsAtTheFirstInnerSlash) {
  // A text whose only slash is at either end is not split: "/x" and "x/" keep it in the name.
  // "a/b/c" splits once and leaves "b/c" as the name. A leading colon is ordinary text, so ":a/b"
  // has the namespace ":a".
  const struct {
    const char* text;
    std::optional<std::string> ns;
    const char* name;
  } cases[] = {
      {"a/b/c", "a", "b/c"},      {"/", std::nullopt, "/"},   {"db/ident", "db", "ident"},
      {"/x", std::nullopt, "/x"}, {"x/", std::nullopt, "x/"}, {"name", std::nullopt, "name"},
      {":a/b", ":a", "b"},        {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const Edn e = Edn::keyword(c.text);
    // Stops the test before keyword_value is read from a value of another kind.
    ASSERT_TRUE(e.is(Edn::Kind::Keyword));
    EXPECT_EQ(e.keyword_value().namespace_, c.ns) << c.text;
    EXPECT_EQ(e.keyword_value().name, c.name) << c.text;
  }
}

// ---- printer ----

TEST(EdnPrintTest, DisplayForms) {
  // Map pairs are separated by a comma and a space, other items by a space alone. Symbols print
  // their text raw, quotes included, while strings are quoted. INT64_MIN has its own row because
  // it has no positive counterpart, so printing by negating first would overflow.
  const struct {
    Edn value;
    const char* text;
  } cases[] = {
      {Edn::Nil(), "nil"},
      {Edn::Bool(true), "true"},
      {Edn::Bool(false), "false"},
      {L(0), "0"},
      {L(-42), "-42"},
      {L(INT64_MIN), "-9223372036854775808"},
      {L(INT64_MAX), "9223372036854775807"},
      {Edn::Map({{K("a"), L(1)}, {K("b"), L(2)}}), "{:a 1, :b 2}"},
      {Edn::Map({}), "{}"},
      {Edn::Set({L(1), L(2)}), "#{1 2}"},
      {Edn::Set({}), "#{}"},
      {Edn::Tagged("inst", L(5)), "#inst 5"},
      {Edn::Tagged("a", Edn::Tagged("b", Vec({}))), "#a #b []"},
      {Edn::Symbol("?x"), "?x"},
      {Edn::Symbol("a \"b\""), "a \"b\""},
      {Vec({Vec({L(1)}), Vec({})}), "[[1] []]"},
      {Edn::List({L(1), S("a"), Edn::Nil()}), "(1 \"a\" nil)"},
      {Edn::List({}), "()"},
      {K("db/ident"), ":db/ident"},
      {K("/"), ":/"},
      {Edn::Map({{Vec({L(1)}), Edn::Map({{L(2), L(3)}})}}), "{[1] {2 3}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.display(), c.text);
}

// A message shows at most kShownValueBytes of a value: whole characters,
// then "...". A value that fits prints as display() does.
TEST(EdnPrintTest, DisplayCutForMessages) {
  // The length must stay above kShownValueBytes, or the rows for long texts would fit and print
  // whole.
  const std::string long_text(1000, 'a');
  // One text shared by many values, as a decoded reply holds it.
  const Edn shared = S(long_text);
  // The opening bracket and quote use two bytes, which leaves kShownValueBytes - 2 letters. After
  // a cut, the closing quote and bracket are not added.
  const std::string cut = "[\"" + std::string(kShownValueBytes - 2, 'a') + "...";
  // The row at exactly the limit spends four bytes on brackets and quotes, so its string is
  // kShownValueBytes - 4 long. The shared string repeated 100000 times would take about 100 MB to
  // print in full, at roughly 1003 bytes an item, so that row stays cheap only if the printer
  // stops near the limit.
  const struct {
    const char* name;
    Edn value;
    std::string text;
  } cases[] = {
      {"fits", Edn::Map({{K("a"), L(1)}}), "{:a 1}"},
      {"exactly the limit", Vec({S(std::string(kShownValueBytes - 4, 'a'))}),
       "[\"" + std::string(kShownValueBytes - 4, 'a') + "\"]"},
      {"a long string", Vec({S(long_text)}), cut},
      {"a shared string many times", Vec(std::vector<Edn>(100000, shared)), cut},
      {"a long symbol", Edn::List({Edn::Symbol(long_text)}),
       "(" + std::string(kShownValueBytes - 1, 'a') + "..."},
      {"a long tag", Edn::Tagged(long_text, L(1)), "#" + std::string(kShownValueBytes - 1, 'a') + "..."},
      {"a long keyword", Vec({K(long_text)}), "[:" + std::string(kShownValueBytes - 2, 'a') + "..."},
      {"many small values", Vec(std::vector<Edn>(1000, L(7))),
       "[7" +
           [] {
             // Each further item adds the two bytes " 7", and "[7" has already used two. Were the
             // limit 10, four repeats would fill the remaining 8 bytes exactly; the sum comes out
             // even only for an even limit.
             std::string s;
             while (s.size() + 2 <= kShownValueBytes - 2) s += " 7";
             return s;
           }() +
           "..."},
      // The first two-byte 'é' straddles the limit and is left out whole.
      {"a character across the limit",
       Vec({S(std::string(kShownValueBytes - 3, 'a') + "\u00e9\u00e9\u00e9")}),
       "[\"" + std::string(kShownValueBytes - 3, 'a') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = c.value.display_cut();
    EXPECT_EQ(got, c.text);
    // The three dots come on top of the limit and are not counted within it.
    EXPECT_LE(got.size(), kShownValueBytes + 3);
    // Even the row that loses a split character ends at kShownValueBytes - 1 + 3 bytes, which is
    // over the limit. A result within the limit was therefore not cut and must equal display().
    if (got.size() <= kShownValueBytes) {
      EXPECT_EQ(got, c.value.display());
    }
  }
}

TEST(EdnPrintTest, StringEscapes) {
  const struct {
    std::string text;
    const char* printed;
  } cases[] = {
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"\t\r", R"("\t\r")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01", R"("\u{1}")"},
      {"\x7F", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                                   // NEL, Cc
      {"\xC3\xA9", "\"\xC3\xA9\""},                                  // é unchanged
      {"it's", "\"it's\""},                                          // single quote unchanged
      {"e\xCC\x81", R"("e\u{301}")"},                                // combining acute: Grapheme_Extend
      {"\xE2\x80\x8D", R"("\u{200d}")"},                             // ZWJ: Cf (and Grapheme_Extend)
      {"\xC2\xAD", R"("\u{ad}")"},                                   // soft hyphen: Cf
      {"\xE2\x80\xA8", R"("\u{2028}")"},                             // Zl
      {"\xE2\x80\xA9", R"("\u{2029}")"},                             // Zp
      {"a b", "\"a b\""},                                            // ASCII space unchanged
      {"\xC2\xA0", R"("\u{a0}")"},                                   // no-break space: Zs
      {"\xE3\x80\x80", R"("\u{3000}")"},                             // ideographic space: Zs
      {"\xEE\x80\x80", R"("\u{e000}")"},                             // Co
      {"\xF3\xB0\x80\x80", R"("\u{f0000}")"},                        // Co, plane 15
      {"\xF0\xB0\x80\x80\xCD\xB8", "\"\xF0\xB0\x80\x80\\u{378}\""},  // CJK ext G kept, U+0378 Cn
      {"\xED\xA0\x80", R"("\u{fffd}\u{fffd}\u{fffd}")"},             // encoded surrogate: ill-formed
      {"\xFF", R"("\u{fffd}")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji unchanged
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S(c.text).display(), c.printed);
    // The free function must give the same text as display() on a string value, quotes included.
    EXPECT_EQ(quote_edn_string(c.text), c.printed);
  }
}

TEST(EdnPrintTest, DoubleForms) {
  // The first rows stand on both sides of the switch in form. 9999999999999998.0 is the nearest
  // double below 1e16, since doubles there are 2 apart, and it stays plain; 1e-4 is plain and 1e-5
  // scientific. Whole numbers keep ".0", which tells them from longs.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-4, "0.0001"},
      {1e-5, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {1e-7, "1e-7"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1234.5, "1234.5"},
      {1000000000000000.0, "1000000000000000.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.00012, "0.00012"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.value).display(), c.text) << c.text;
  // Sign and payload do not show in the text, so NaNs that compare unequal still print alike.
  for (uint64_t bits :
       {0x7FF8000000000000ULL, 0xFFF8000000000000ULL, 0x7FF0000000000001ULL, 0xFFFFFFFFFFFFFFFFULL}) {
    EXPECT_EQ(NaNWithBits(bits).display(), "NaN");
  }
}

TEST(EdnPrintTest, DebugForms) {
  // The debug form names the kind at every level, so values with the same display text can be told
  // apart. Symbol text is quoted and escaped here, unlike in display(). A map prints as a list of
  // pairs in parentheses, and a keyword shows None or Some for its namespace.
  const struct {
    Edn value;
    const char* text;
  } cases[] = {
      {Edn::Nil(), "Nil"},
      {Edn::Bool(true), "Bool(true)"},
      {L(-3), "Long(-3)"},
      {D(1.0), "Double(1.0)"},
      {D(1e16), "Double(1e16)"},
      {kPosNaN, "Double(NaN)"},
      {S("a\"b\n"), R"(Str("a\"b\n"))"},
      {Edn::Symbol("?x"), R"(Symbol("?x"))"},
      {Edn::Symbol("a\tb"), R"(Symbol("a\tb"))"},
      {K("a/b"), R"(Keyword(Keyword { namespace: Some("a"), name: "b" }))"},
      {K("b"), R"(Keyword(Keyword { namespace: None, name: "b" }))"},
      {Edn::List({}), "List([])"},
      {Edn::List({L(1), L(2)}), "List([Long(1), Long(2)])"},
      {Vec({Vec({L(1)}), Vec({})}), "Vector([Vector([Long(1)]), Vector([])])"},
      {Edn::Set({L(1)}), "Set([Long(1)])"},
      {Edn::Map({}), "Map([])"},
      {Edn::Map({{K("a"), L(1)}}), R"(Map([(Keyword(Keyword { namespace: None, name: "a" }), Long(1))]))"},
      {Edn::Map({{L(1), L(2)}, {L(3), Vec({})}}), "Map([(Long(1), Long(2)), (Long(3), Vector([]))])"},
      {Edn::Tagged("inst", L(5)), R"(Tagged("inst", Long(5)))"},
      {Edn::Tagged("a", Edn::Tagged("b", Edn::Nil())), R"(Tagged("a", Tagged("b", Nil)))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.debug(), c.text);
}

// ---- sharing and lifetime ----

TEST(EdnLifetimeTest, CopiesAndMovesKeepValues) {
  Edn a = Vec({S("x"), Edn::Tagged("t", Edn::Set({L(1)}))});
  Edn b = a;
  Edn c = std::move(a);
  EXPECT_TRUE(a.is(Edn::Kind::Nil));  // moved-from is nil
  EXPECT_EQ(b, c);
  b = b;  // self-assignment keeps the value
  EXPECT_EQ(b.display(), "[\"x\" #t #{1}]");
  // b and c hold equal values at this point, and replacing one must not change the other.
  c = Edn::Long(3);
  EXPECT_EQ(b.display(), "[\"x\" #t #{1}]");
  EXPECT_EQ(c, L(3));
}

TEST(EdnLifetimeTest, AssigningAChildToItsParent) {
  Edn e = Vec({Edn::Tagged("t", S("leaf"))});
  // The right side is a reference into the node that e itself keeps alive. The assignment has to
  // take hold of the child before it lets go of the old parent, or it would read freed memory.
  e = e.items()[0];
  EXPECT_EQ(e.display(), "#t \"leaf\"");
  e = e.inner();
  EXPECT_EQ(e, S("leaf"));
  Edn m = Edn::Map({{K("a"), Vec({L(1)})}});
  // get returns a pointer to const, and std::move on a const value would select the copy. The cast
  // makes this a move assignment from a child into the value that owns it.
  m = std::move(const_cast<Edn&>(*m.get(K("a"))));
  EXPECT_EQ(m.display(), "[1]");
}

TEST(EdnLifetimeTest, InnerValuesOutliveTheirParents) {
  Edn inner;
  {
    const Edn outer = Vec({Edn::Map({{K("a"), S("kept")}})});
    inner = outer.items()[0];
  }
  // outer is gone here, so the map and its string exist only through the share that inner took.
  EXPECT_EQ(inner.display(), "{:a \"kept\"}");
}

// ---- depth ----

Edn nest(Edn::Kind kind, size_t depth) {
  // Builds from the inside out: the innermost value is 7 and each turn wraps it once, so three
  // turns with Vector give [[[7]]]. A depth of 0 returns the bare 7.
  Edn e = L(7);
  for (size_t i = 0; i < depth; ++i) {
    switch (kind) {
      case Edn::Kind::Vector:
        // The move empties e while the new container is built, and the assignment then refills it,
        // so no level is shared with an earlier turn.
        e = Vec({std::move(e)});
        break;
      case Edn::Kind::Map:
        e = Edn::Map({{L(0), std::move(e)}});
        break;
      case Edn::Kind::Tagged:
        e = Edn::Tagged("t", std::move(e));
        break;
      default:
        // Kinds without a case of their own also become lists. The 0 in front makes a walk pass a
        // sibling at each level before it goes deeper.
        e = Edn::List({L(0), std::move(e)});
    }
  }
  return e;
}

TEST(EdnDepthTest, DeepNestingIsPrintedComparedAndFreedWithoutRecursion) {
  // Recursion at this depth would need about 100000 stack frames. The number must also stay above
  // kMaxNestingDepth for the check against that limit below.
  constexpr size_t kDepth = 100000;
  for (Edn::Kind kind : {Edn::Kind::Vector, Edn::Kind::Map, Edn::Kind::Tagged, Edn::Kind::List}) {
    const Edn a = nest(kind, kDepth);
    // Equal down to the innermost level, where 7 meets a container.
    const Edn deeper = nest(kind, kDepth + 1);
    // Long sorts before the container kinds, so the shallower value is the smaller one.
    EXPECT_TRUE(a.cmp(deeper) < 0);
    EXPECT_NE(a, deeper);
    EXPECT_EQ(a, a);
    // Each level prints at least one character, so the text must be longer than the depth.
    EXPECT_GT(a.display().size(), kDepth);
    EXPECT_GT(a.debug().size(), kDepth);
    EXPECT_TRUE(a.exceeds_depth(kMaxNestingDepth));
    // The limit is inclusive: 100000 levels do not exceed 100000, but they exceed 99999.
    EXPECT_FALSE(a.exceeds_depth(kDepth));
    EXPECT_TRUE(a.exceeds_depth(kDepth - 1));
  }
  EXPECT_EQ(nest(Edn::Kind::Vector, 3).display(), "[[[7]]]");
  EXPECT_EQ(nest(Edn::Kind::Vector, 3), nest(Edn::Kind::Vector, 3));
}

TEST(EdnDepthTest, DepthOfShallowValues) {
  // A scalar has depth 0, and a container counts as one level even when empty.
  EXPECT_FALSE(L(1).exceeds_depth(0));
  EXPECT_TRUE(Vec({}).exceeds_depth(0));
  EXPECT_FALSE(Vec({}).exceeds_depth(1));
  EXPECT_FALSE(Vec({L(1), Vec({})}).exceeds_depth(2));
  // The deepest branch decides, not the first: the scalar ahead of it adds nothing, and the three
  // nested vectors exceed 2.
  EXPECT_TRUE(Vec({L(1), Vec({Vec({})})}).exceeds_depth(2));
}

TEST(EdnDepthTest, SharedSubtreesSurviveTheDestructionOfOneOwner) {
  Edn shared = nest(Edn::Kind::Vector, 1000);
  { Edn owner = Vec({shared, nest(Edn::Kind::Map, 1000)}); }
  // Comparing with a fresh build walks all 1000 levels, so it would reach any node wrongly freed
  // along with owner.
  EXPECT_EQ(shared, nest(Edn::Kind::Vector, 1000));
}

}  // namespace
}  // namespace tolvek_edn
