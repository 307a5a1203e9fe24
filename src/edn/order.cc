// The total order and equality of Edn.
//
// Both walk the two trees side by side with an explicit stack of open
// sequence pairs, so nesting depth costs heap (past 32 levels), never call
// stack. Two values that share a payload node, or a text buffer, are equal
// without looking inside: payloads are immutable.

#include <bit>
#include <cstring>

#include "edn/edn.h"
#include "edn/node.h"

namespace tolvek_edn {

using edn_detail::Node;
using std::strong_ordering;

namespace {

// IEEE 754 totalOrder as an unsigned key: negative NaNs < -inf < ... < -0.0 <
// 0.0 < ... < inf < positive NaNs.
uint64_t total_order_key(double d) {
  const uint64_t b = std::bit_cast<uint64_t>(d);
  return (b >> 63) != 0 ? ~b : (b | (uint64_t{1} << 63));
}

strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  // One shared buffer (an interned text recurring): equal without reading it.
  if (a.data() == b.data() && a.size() == b.size()) return strong_ordering::equal;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);  // memcmp is unsigned
  if (c != 0) return c < 0 ? strong_ordering::less : strong_ordering::greater;
  return a.size() <=> b.size();
}

struct Frame {
  Edn::Kind kind;
  const Node* a;
  const Node* b;
  size_t na;
  size_t nb;
  size_t next;
};

}  // namespace

struct EdnOrder {
  // Compares everything but the children of containers. For two containers
  // of the same kind answers equal and leaves the children to the caller.
  static strong_ordering heads(const Edn& x, const Edn& y) {
    if (x.kind() != y.kind()) return x.kind() <=> y.kind();
    switch (x.kind()) {
      case Edn::Kind::Nil:
        return strong_ordering::equal;
      case Edn::Kind::Bool:
        return x.bool_value() <=> y.bool_value();
      case Edn::Kind::Long:
        return x.long_value() <=> y.long_value();
      case Edn::Kind::Double:
        return total_order_key(x.double_value()) <=> total_order_key(y.double_value());
      case Edn::Kind::Str:
      case Edn::Kind::Symbol:
        return compare_bytes(x.text(), y.text());
      case Edn::Kind::Keyword:
        return x.keyword_value() <=> y.keyword_value();
      case Edn::Kind::Tagged:
        return compare_bytes(x.tag(), y.tag());
      default:
        return strong_ordering::equal;
    }
  }

  // With `equality_only`, sequences of different lengths are rejected up
  // front (the answer is then only meaningful as equal / not equal).
  static strong_ordering run(const Edn& a, const Edn& b, bool equality_only) {
    edn_detail::InlineStack<Frame, 32> stack;
    const Edn* x = &a;
    const Edn* y = &b;
    while (true) {
      // Compare the pair (x, y); descend into tags and containers.
      bool settled = false;
      while (!settled) {
        if (x->kind() == y->kind() && x->kind() >= Edn::Kind::Str &&
            EdnWalker::node(*x) == EdnWalker::node(*y)) {
          break;  // shared payload
        }
        const strong_ordering h = heads(*x, *y);
        if (h != 0) return h;
        const Edn::Kind k = x->kind();
        if (k == Edn::Kind::Tagged) {
          // Follow tag chains in this loop, not by nesting.
          x = &x->inner();
          y = &y->inner();
          continue;
        }
        if (EdnWalker::is_container(k)) {
          const Node* xn = EdnWalker::node(*x);
          const Node* yn = EdnWalker::node(*y);
          const size_t nx = EdnWalker::child_count(k, xn);
          const size_t ny = EdnWalker::child_count(k, yn);
          if (equality_only && nx != ny) return nx <=> ny;
          stack.push({k, xn, yn, nx, ny, 0});
        }
        settled = true;
      }
      // Find the next pair of children to compare.
      while (true) {
        if (stack.empty()) return strong_ordering::equal;
        Frame& f = stack.top();
        if (f.next < f.na && f.next < f.nb) {
          x = &EdnWalker::child(f.kind, f.a, f.next);
          y = &EdnWalker::child(f.kind, f.b, f.next);
          ++f.next;
          break;
        }
        if (f.na != f.nb) return f.na <=> f.nb;  // proper prefix sorts first
        stack.pop();
      }
    }
  }
};

strong_ordering Edn::cmp(const Edn& other) const { return EdnOrder::run(*this, other, false); }

bool operator==(const Edn& a, const Edn& b) { return EdnOrder::run(a, b, true) == 0; }

}  // namespace tolvek_edn
