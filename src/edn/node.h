// Private to the Edn implementation: the heap nodes that hold Edn payloads,
// and EdnWalker, the friend through which the order, printer and destructor
// reach them.
//
// A node is created with one reference, never changes afterwards (except
// while its last owner dismantles it), and is freed by the owner that drops
// the count to zero. The reference count is atomic so copies may live on
// several threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/shared_bytes.h"
#include "edn/edn.h"

namespace tolvek_edn {
namespace edn_detail {

struct Node {
  std::atomic<uint64_t> refs{1};
};

// Texts live in shared buffers so that every value made of one text (a
// payload's interned text, a datom's string) points at the same bytes.
struct TextNode : Node {  // Str, Symbol
  explicit TextNode(tolvek_core::SharedBytes t) : text(std::move(t)) {}
  tolvek_core::SharedBytes text;
};

struct KeywordNode : Node {
  explicit KeywordNode(tolvek_core::Keyword k) : kw(std::move(k)) {}
  tolvek_core::Keyword kw;
};

struct RowBlock;

// A list, vector or set. Its items are in a vector of its own, or, for one
// of the vectors vector_rows makes (edn/rows.h), in the RowBlock it shares
// with its siblings; `first` and `count` say where either way.
struct SeqNode : Node {  // List, Vector, Set
  explicit SeqNode(std::vector<Edn> i) : own(std::move(i)), first(own.data()), count(own.size()) {}
  SeqNode(RowBlock* b, Edn* f, size_t n) : first(f), count(n), block(b) {}
  std::vector<Edn> own;
  Edn* first;
  size_t count;
  RowBlock* block = nullptr;  // the shared allocation, or null
};

// One allocation holding the nodes of `count` vectors (laid out right after
// the block) and all their items. Each vector is reference counted as any
// other; `live` counts those not yet freed, and the last to go frees the
// block. A vector's items are dismantled with it, so the block is freed
// with nothing left in its items but nils and scalars.
struct RowBlock {
  RowBlock(std::vector<Edn> i, size_t n) : live(n), items(std::move(i)) {}
  SeqNode* rows() { return reinterpret_cast<SeqNode*>(this + 1); }
  std::atomic<uint64_t> live;
  std::vector<Edn> items;
};
static_assert(sizeof(RowBlock) % alignof(SeqNode) == 0, "the rows' nodes follow the block aligned");

// Frees a vector of a RowBlock whose count has reached zero (and the block
// with the last of them).
void release_row(SeqNode* row) noexcept;

struct MapNode : Node {
  explicit MapNode(std::vector<EdnPair> p) : pairs(std::move(p)) {}
  std::vector<EdnPair> pairs;
};

struct TaggedNode : Node {
  TaggedNode(tolvek_core::SharedBytes t, Edn i) : tag(std::move(t)), inner(std::move(i)) {}
  tolvek_core::SharedBytes tag;
  Edn inner;
};

// A stack that keeps its first N entries inline, so shallow walks allocate
// nothing and deep ones spill to the heap instead of the call stack.
template <class T, size_t N>
class InlineStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  void push(const T& v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      spill_.push_back(v);
    }
    ++size_;
  }
  T& top() { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }
  void pop() {
    if (size_ > N) spill_.pop_back();
    --size_;
  }

 private:
  std::array<T, N> inline_;  // left uninitialized: filled before read
  std::vector<T> spill_;
  size_t size_ = 0;
};

}  // namespace edn_detail

// The children of a container as one indexable sequence: a list, vector or
// set's items; a map's keys and values interleaved (k0 v0 k1 v1 ...); a
// tagged value's inner value. Lexicographic order over the interleaved map
// sequence is exactly "keys, then values, pair by pair".
struct EdnWalker {
  // A value of kind k holding the one reference to n that its creator made.
  static Edn adopt(Edn::Kind k, edn_detail::Node* n) noexcept { return Edn(k, n); }
  static bool is_container(Edn::Kind k) { return k >= Edn::Kind::List; }
  static const edn_detail::Node* node(const Edn& e) { return e.node_; }
  static size_t child_count(Edn::Kind k, const edn_detail::Node* n);
  static const Edn& child(Edn::Kind k, const edn_detail::Node* n, size_t i);
  static void destroy_tree(Edn::Kind k, edn_detail::Node* n) noexcept;
};

}  // namespace tolvek_edn
