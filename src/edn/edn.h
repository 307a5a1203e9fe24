// Edn: the structured value the whole library exchanges (queries, inputs,
// results, pull patterns, transaction forms, values crossing to Python).
//
// A value is one of twelve variants; their order (see Edn::Kind) is the first
// key of the total order. Texts, element sequences and tagged payloads live in
// immutable heap nodes shared by reference count, so copying an Edn is O(1)
// and never copies a payload; since nothing ever mutates a node, sharing is
// indistinguishable from a deep copy. The text of a string or symbol and the
// tag of a tagged value are shared byte buffers of their own, so values made
// from one text (the decoder's interned texts, a datom's string) hold one
// copy of it however often it recurs.
//
// Maps and sets are stored exactly as produced. Producers keep them sorted
// (a set also deduplicated) by the order below; this type never sorts.
//
// Nesting depth is not limited here: comparison, equality, printing and
// destruction all walk the tree with an explicit stack, so a 100,000-deep
// value is handled without exhausting the thread's stack. Recursive
// consumers (query parser, codec) must bound the depth themselves, and can
// use kMaxNestingDepth / exceeds_depth() for that.
//
// Thread-safety: an Edn is immutable; distinct threads may copy, compare,
// print and destroy copies of the same value concurrently (reference counts
// are atomic).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/keyword.h"
#include "core/shared_bytes.h"

namespace tolvek_edn {

namespace edn_detail {
struct Node;
}  // namespace edn_detail

class Edn;
using EdnPair = std::pair<Edn, Edn>;

// The nesting depth recursive consumers of Edn accept before reporting an
// error. Edn itself has no limit.
inline constexpr size_t kMaxNestingDepth = 10000;

// How much of a value a message shows (Edn::display_cut): enough to tell
// what arrived, never the whole of a large one.
inline constexpr size_t kShownValueBytes = 300;

class Edn {
 public:
  // Variant order is the first key of the total order.
  enum class Kind : uint8_t {
    Nil = 0,
    Bool,
    Long,
    Double,
    Str,
    Keyword,
    Symbol,
    List,
    Vector,
    Map,
    Set,
    Tagged,
  };

  Edn() noexcept : kind_(Kind::Nil), long_(0) {}
  Edn(const Edn& other) noexcept;
  Edn(Edn&& other) noexcept;
  Edn& operator=(const Edn& other) noexcept;
  Edn& operator=(Edn&& other) noexcept;
  ~Edn();

  // Constructors, one per variant.
  static Edn Nil() { return Edn(); }
  static Edn Bool(bool b);
  static Edn Long(int64_t n);
  static Edn Double(double d);  // any bit pattern, kept unchanged
  static Edn Str(std::string_view text);
  static Edn Str(tolvek_core::SharedBytes text);  // shares the buffer
  static Edn Keyword(tolvek_core::Keyword kw);
  static Edn Symbol(std::string_view text);
  static Edn Symbol(tolvek_core::SharedBytes text);
  static Edn List(std::vector<Edn> items);
  static Edn Vector(std::vector<Edn> items);
  // Pairs must already be in ascending key order (not checked).
  static Edn Map(std::vector<EdnPair> pairs);
  // Elements must already be ascending and distinct (not checked).
  static Edn Set(std::vector<Edn> items);
  static Edn Tagged(std::string_view tag, Edn inner);
  static Edn Tagged(tolvek_core::SharedBytes tag, Edn inner);

  // The keyword that Keyword::parse makes of `text` ("a/b/c" -> :a/b/c with
  // namespace "a", "/" -> name "/").
  static Edn keyword(std::string_view text);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // Payload accessors. Each requires the matching kind; calling one on a
  // value of another kind is a programming error and aborts.
  bool bool_value() const;
  int64_t long_value() const;
  double double_value() const;
  std::string_view text() const;  // Str or Symbol
  const tolvek_core::Keyword& keyword_value() const;
  std::span<const Edn> items() const;      // List, Vector or Set
  std::span<const EdnPair> pairs() const;  // Map
  std::string_view tag() const;            // Tagged
  const Edn& inner() const;                // Tagged
  // The buffers behind text() and tag(). Values made from one buffer answer
  // the same one (SharedBytes::same_buffer), so its identity can key a cache
  // of work done per distinct text.
  const tolvek_core::SharedBytes& shared_text() const;  // Str or Symbol
  const tolvek_core::SharedBytes& shared_tag() const;   // Tagged

  // For a Map: the value of the first pair whose key equals `key`, scanning
  // in stored order. nullptr when no key matches or this is not a map.
  const Edn* get(const Edn& key) const;

  // Total order: variant, then payload (doubles by the IEEE totalOrder key,
  // texts bytewise, sequences lexicographically, tagged chains iteratively).
  // Allocation-free for nesting up to 32 levels.
  std::strong_ordering cmp(const Edn& other) const;
  // Same order; defined for every pair (NaN included).
  std::partial_ordering partial_cmp(const Edn& other) const { return cmp(other); }
  friend std::strong_ordering operator<=>(const Edn& a, const Edn& b) { return a.cmp(b); }
  // Holds exactly when cmp() answers equal: doubles by bit pattern.
  friend bool operator==(const Edn& a, const Edn& b);

  // The EDN text ({:a 1, :b 2}, #{1 2}, #inst 5, ...).
  std::string display() const;
  void display_to(std::string& out) const;
  // The EDN text for a message: when longer than `limit` bytes, its first
  // `limit` bytes at most (whole characters) and "...". Printing stops at
  // the cut, so a value that names one long text many times costs `limit`,
  // not its whole text.
  std::string display_cut(size_t limit = kShownValueBytes) const;
  // The developer dump quoted by error messages (Vector([Long(1)]), ...).
  std::string debug() const;
  void debug_to(std::string& out) const;

  // True when the value nests containers (or tags) more than `limit` deep; a
  // scalar has depth 0, [1] depth 1. Iterative, stops early past the limit.
  bool exceeds_depth(size_t limit) const;

  friend std::ostream& operator<<(std::ostream& os, const Edn& e) { return os << e.display(); }

 private:
  friend struct EdnWalker;
  Edn(Kind kind, edn_detail::Node* node) noexcept : kind_(kind), node_(node) {}
  bool has_node() const { return kind_ >= Kind::Str; }
  const edn_detail::Node* node() const { return node_; }
  void release() noexcept;

  Kind kind_;
  union {
    bool bool_;
    int64_t long_;
    double double_;
    edn_detail::Node* node_;  // Str .. Tagged: one reference held
  };
};

// Rust-style quoting of a text as the EDN printer writes strings: "..." with
// \\ \" \t \r \n \0 escapes, and \u{hex} for grapheme-extending characters
// and for the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs other than the
// ASCII space. Invalid UTF-8 is written as \u{fffd}, one per maximal invalid
// sequence.
void append_edn_string(std::string& out, std::string_view text);
std::string quote_edn_string(std::string_view text);

}  // namespace tolvek_edn
