// PMap<V, Keys>: a persistent sorted map (a B+tree with path copying).
//
// Every "change" (insert, erase) returns a new version and leaves the version
// it was called on unchanged; the two share every node the change did not
// touch. Keys are byte strings in unsigned lexicographic order (a proper
// prefix first), stored inline in per-node arenas (see pmap_node.h); a key
// codec (pmap_keys.h) lets the same tree serve other key types, e.g.
// PMap<uint64_t, Int64Keys> for instant -> t.
//
// Costs: size O(1); find, insert, erase, seek O(log n); a change copies one
// root-to-leaf path (about one leaf of entries plus one node per level); the
// Builder makes a map from sorted input in O(n).
//
// Batches: a Transient applies many changes to one map and yields the result
// as a new version, copying each node it touches at most once (later changes
// to a node it already copied edit that copy in place):
//
//   PMap<V>::Transient t = map.transient();
//   t.insert(k1, v1);
//   t.erase(k2);
//   PMap<V> next = std::move(t).persist();
//
// `map` and every other version stay unchanged throughout.
//
// Ownership: a PMap is a handle holding one reference to its root; copying it
// is a reference-count increment. Iterators also hold a root reference, so an
// iterator keeps its version alive even after every PMap of that version is
// gone. Values are owned by the leaves and shared between versions, so V must
// be copyable (a change copies the values of the leaf it rewrites); keep V
// small (a shared pointer, an integer).
//
// Thread safety: versions are immutable; any number of threads may read,
// iterate, copy and derive new versions from the same PMap at once, and drop
// versions on any thread (reference counts are atomic). Assigning to one PMap
// object while another thread reads that same object needs external
// synchronization, as with std::shared_ptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/pmap_keys.h"
#include "db/pmap_node.h"

namespace tolvek_db {

template <class V, class Keys = ByteKeys>
class PMap {
  using Node = pmap_detail::Node<V>;
  using Ref = pmap_detail::NodeRef<V>;

 public:
  using Arg = typename Keys::Arg;
  using View = typename Keys::View;

  // One entry as iteration yields it; both parts point into the map's nodes.
  struct Entry {
    View key;
    const V& value;
  };

  class Iterator;
  class Cursor;
  class Builder;
  class Transient;

  // A half-open run of iterators, usable in range-for.
  struct Range {
    Iterator first, last;
    const Iterator& begin() const { return first; }
    const Iterator& end() const { return last; }
    bool empty() const { return first == last; }
  };

  PMap() = default;
  PMap(const PMap&) = default;
  PMap& operator=(const PMap&) = default;
  // A moved-from map is empty.
  PMap(PMap&& o) noexcept
      : root_(std::move(o.root_)), size_(std::exchange(o.size_, 0)), height_(std::exchange(o.height_, 0)) {}
  PMap& operator=(PMap&& o) noexcept {
    root_ = std::move(o.root_);
    size_ = std::exchange(o.size_, 0);
    height_ = std::exchange(o.height_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Levels of the tree, leaves included (0 when empty); for diagnostics.
  size_t height() const { return height_; }

  // The value stored under key, or null. The pointer stays valid while any
  // version or iterator sharing the leaf lives (at least while *this does).
  const V* find(Arg key) const {
    typename Keys::Scratch scratch;
    std::string_view k = Keys::encode(key, scratch);
    if (!root_) return nullptr;
    const pmap_detail::Probe pr(k);
    const Node* n = root_.get();
    for (size_t level = height_; level > 1; --level) {
      n = n->child(n->rank(pr, true));
      Node::prefetch_search(n, level == 2);
    }
    size_t i = n->find(pr);
    return i < n->count() ? &n->value(i) : nullptr;
  }
  bool contains(Arg key) const { return find(key) != nullptr; }

  // The map with key bound to value (replacing any earlier binding).
  PMap insert(Arg key, V value) const {
    typename Keys::Scratch scratch;
    std::string_view k = Keys::encode(key, scratch);
    PMap out;
    if (!root_) {
      out.root_ = Ref::adopt(Node::make_leaf(
          1, [k](size_t) { return k; }, [&](void* dst, size_t) { new (dst) V(std::move(value)); }));
      out.size_ = 1;
      out.height_ = 1;
      return out;
    }
    bool added = false;
    const pmap_detail::Probe pr(k);
    Grown g = insert_into(root_.get(), height_, pr, value, added);
    out.size_ = size_ + (added ? 1 : 0);
    out.height_ = height_;
    if (g.right) {
      if (height_ >= pmap_detail::kMaxHeight) throw std::length_error("persistent map too deep");
      const Node* kids[2] = {g.left.get(), g.right.get()};
      std::string_view sep = g.sep;
      out.root_ = Ref::adopt(Node::make_internal(
          2, [&](size_t i) { return kids[i]; }, [&](size_t) { return sep; }));
      out.height_ = height_ + 1;
    } else {
      out.root_ = std::move(g.left);
    }
    return out;
  }

  // The map without key; a copy of *this (sharing everything) when key is absent.
  PMap erase(Arg key) const {
    typename Keys::Scratch scratch;
    std::string_view k = Keys::encode(key, scratch);
    if (!root_) return *this;
    const pmap_detail::Probe pr(k);
    Ref r = erase_from(root_.get(), height_, pr);
    if (!r) return *this;
    PMap out;
    out.size_ = size_ - 1;
    out.height_ = height_;
    // An internal root left with one child gives way to that child.
    while (!r->leaf() && r->count() == 1) {
      r = Ref::share(r->child(0));
      --out.height_;
    }
    if (r->leaf() && r->count() == 0) {
      out.height_ = 0;
      r = Ref();
    }
    out.root_ = std::move(r);
    return out;
  }

  // A batch edit starting from this version (see Transient).
  Transient transient() const& { return Transient(Ref(root_), size_, height_); }
  Transient transient() && {
    Transient t(std::move(root_), size_, height_);
    size_ = 0;
    height_ = 0;
    return t;
  }

  Iterator begin() const {
    return seek([](std::string_view) { return false; });
  }
  Iterator end() const {
    return seek([](std::string_view) { return true; });
  }
  // First entry whose key is not below key ("seek"); end() when none.
  Iterator lower_bound(Arg key) const {
    typename Keys::Scratch scratch;
    return seek_probe(pmap_detail::Probe(Keys::encode(key, scratch)), false);
  }
  // First entry whose key is above key; end() when none.
  Iterator upper_bound(Arg key) const {
    typename Keys::Scratch scratch;
    return seek_probe(pmap_detail::Probe(Keys::encode(key, scratch)), true);
  }
  // The entry with the greatest key at or below key (predecessor); end() when none.
  Iterator floor(Arg key) const {
    Iterator it = upper_bound(key);
    if (!it.retreat()) return end();
    return it;
  }

  // All entries whose key starts with prefix, in key order. An empty prefix
  // selects the whole map. Byte-string keys only.
  Range prefix(std::string_view prefix) const requires std::is_same_v<Keys, ByteKeys> {
    Iterator first = seek([prefix](std::string_view s) { return compare_bytes(s, prefix) < 0; });
    Iterator last = seek([prefix](std::string_view s) {
      return compare_bytes(s, prefix) < 0 || starts_with_bytes(s, prefix);
    });
    return Range{std::move(first), std::move(last)};
  }

  // A cursor for a series of prefix scans of this version (see Cursor).
  // Byte-string keys only.
  Cursor cursor() const requires std::is_same_v<Keys, ByteKeys> { return Cursor(root_, height_); }

  // Bytes of the nodes of this version (shared nodes counted in full; not
  // counting what the values themselves own).
  size_t memory_bytes() const { return root_ ? node_bytes(root_.get()) : 0; }

  // Checks the tree's structural invariants (order, separators, fill, depth,
  // size). For tests; O(n).
  bool check_invariants() const {
    if (!root_) return size_ == 0 && height_ == 0;
    if (height_ > pmap_detail::kMaxHeight) return false;
    size_t count = 0;
    if (!check_node(root_.get(), height_, true, nullptr, nullptr, count)) return false;
    return count == size_;
  }

 private:
  // The result of rebuilding a node: one node, or two with a separator.
  struct Grown {
    Ref left;
    Ref right;
    std::string sep;
  };

  // Number of keys of n for which before(key) holds. before must hold for a
  // leading run of keys only (a monotone predicate over the key order). For an
  // internal node it is the index of the child to descend into.
  template <class Before>
  static size_t partition(const Node* n, Before before) {
    size_t lo = 0, hi = n->key_count();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (before(n->key(mid)))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  template <class Before>
  Iterator seek(Before before) const {
    Iterator it;
    if (!root_) return it;
    it.root_ = root_;
    it.height_ = static_cast<uint8_t>(height_);
    const Node* n = root_.get();
    for (size_t level = 0; level + 1 < height_; ++level) {
      size_t i = partition(n, before);
      it.path_[level] = {n, static_cast<uint32_t>(i)};
      n = n->child(i);
    }
    it.leaf_ = n;
    it.idx_ = static_cast<uint32_t>(partition(n, before));
    if (it.idx_ >= n->count()) it.next_leaf();
    return it;
  }

  // Like seek with "key below (inclusive: at or below) the probe's key", on
  // the nodes' heads.
  Iterator seek_probe(const pmap_detail::Probe& pr, bool inclusive) const {
    Iterator it;
    if (!root_) return it;
    it.root_ = root_;
    it.height_ = static_cast<uint8_t>(height_);
    const Node* n = root_.get();
    for (size_t level = 0; level + 1 < height_; ++level) {
      size_t i = n->rank(pr, true);
      it.path_[level] = {n, static_cast<uint32_t>(i)};
      n = n->child(i);
      Node::prefetch_search(n, level + 2 == height_);
    }
    it.leaf_ = n;
    it.idx_ = static_cast<uint32_t>(n->rank(pr, inclusive));
    if (it.idx_ >= n->count()) it.next_leaf();
    return it;
  }

  // One leaf, or two halves with a separator when total exceeds a leaf.
  template <class KeyAt, class Init>
  static Grown build_leaves(size_t total, KeyAt key_at, Init init) {
    Grown g;
    if (total <= pmap_detail::kLeafMax) {
      g.left = Ref::adopt(Node::make_leaf(total, key_at, init));
      return g;
    }
    const size_t half = total / 2;
    g.left = Ref::adopt(Node::make_leaf(half, key_at, init));
    g.right = Ref::adopt(Node::make_leaf(
        total - half, [&](size_t i) { return key_at(i + half); },
        [&](void* dst, size_t i) { init(dst, i + half); }));
    g.sep = pmap_detail::short_separator(key_at(half - 1), key_at(half));
    return g;
  }

  // One internal node, or two with the middle separator promoted.
  template <class ChildAt, class SepAt>
  static Grown build_internals(size_t total, ChildAt child_at, SepAt sep_at) {
    Grown g;
    if (total <= pmap_detail::kInternalMax) {
      g.left = Ref::adopt(Node::make_internal(total, child_at, sep_at));
      return g;
    }
    const size_t half = total / 2;
    g.left = Ref::adopt(Node::make_internal(half, child_at, sep_at));
    g.right = Ref::adopt(Node::make_internal(
        total - half, [&](size_t i) { return child_at(i + half); },
        [&](size_t j) { return sep_at(j + half); }));
    g.sep = std::string(sep_at(half - 1));
    return g;
  }

  // n is at the given level (1: a leaf). Copies the path to the probe's key;
  // leaves and internal nodes that do not split are copied as blocks.
  static Grown insert_into(const Node* n, size_t level, const pmap_detail::Probe& pr, V& v, bool& added) {
    const size_t cnt = n->count();
    const std::string_view k = pr.key;
    if (level == 1) {
      const size_t pos = n->rank(pr, false);
      Grown g;
      if (pos < cnt && n->key(pos) == k) {
        added = false;
        g.left = Ref::adopt(Node::leaf_replace(n, pos, v));
        return g;
      }
      added = true;
      if (cnt < pmap_detail::kLeafMax) {
        g.left = Ref::adopt(Node::leaf_splice(n, 0, cnt + 1, pos, k, &v));
        return g;
      }
      const size_t half = (cnt + 1) / 2;
      g.left = Ref::adopt(Node::leaf_splice(n, 0, half, pos, k, &v));
      g.right = Ref::adopt(Node::leaf_splice(n, half, cnt + 1, pos, k, &v));
      g.sep = pmap_detail::short_separator(g.left->key(half - 1), g.right->key(0));
      return g;
    }
    const size_t i = n->rank(pr, true);
    const Node* c = n->child(i);
    Node::prefetch_search(c, level == 2);
    Grown g = insert_into(c, level - 1, pr, v, added);
    if (!g.right) {
      Grown out;
      out.left = Ref::adopt(Node::internal_replace(n, i, g.left.detach()));
      return out;
    }
    // Child i split into left and right: one more child, one more separator.
    const size_t total = cnt + 1;
    Grown out;
    if (total <= pmap_detail::kInternalMax) {
      out.left = Ref::adopt(Node::internal_splice(n, i, g.left.get(), g.right.get(), g.sep, 0, total));
      return out;
    }
    const size_t half = total / 2;
    out.left = Ref::adopt(Node::internal_splice(n, i, g.left.get(), g.right.get(), g.sep, 0, half));
    out.right = Ref::adopt(Node::internal_splice(n, i, g.left.get(), g.right.get(), g.sep, half, total));
    // The separator between the halves moves up.
    const size_t y = half - 1;
    out.sep = std::string(y < i ? n->key(y) : (y == i ? std::string_view(g.sep) : n->key(y - 1)));
    return out;
  }

  static size_t min_fill(const Node* n) {
    return n->leaf() ? pmap_detail::kLeafMin : pmap_detail::kInternalMin;
  }

  // Merges two adjacent siblings a and b (a first), separated in their
  // parent by psep, into one node or two evenly filled ones.
  static Grown combine(const Node* a, const Node* b, std::string_view psep) {
    const size_t ac = a->count(), bc = b->count();
    if (a->leaf()) {
      return build_leaves(
          ac + bc, [&](size_t i) { return i < ac ? a->key(i) : b->key(i - ac); },
          [&](void* dst, size_t i) { new (dst) V(i < ac ? a->value(i) : b->value(i - ac)); });
    }
    return build_internals(
        ac + bc, [&](size_t i) { return i < ac ? a->child(i) : b->child(i - ac); },
        [&](size_t j) { return j + 1 < ac ? a->key(j) : (j + 1 == ac ? psep : b->key(j - ac)); });
  }

  // The subtree without k, possibly under-filled (the parent fixes that);
  // null when k is absent.
  static Ref erase_from(const Node* n, size_t level, const pmap_detail::Probe& pr) {
    const size_t cnt = n->count();
    if (level == 1) {
      const size_t pos = n->find(pr);
      if (pos >= cnt) return Ref();
      if (cnt == 1)
        return Ref::adopt(Node::make_leaf(
            0, [n](size_t) { return n->key(0); }, [](void*, size_t) {}));
      return Ref::adopt(Node::leaf_erase(n, pos));
    }
    const size_t i = n->rank(pr, true);
    const Node* child = n->child(i);
    Node::prefetch_search(child, level == 2);
    Ref c = erase_from(child, level - 1, pr);
    if (!c) return Ref();
    if (c->count() >= min_fill(c.get())) return Ref::adopt(Node::internal_replace(n, i, c.detach()));
    // Under-filled: merge with a sibling (the left one when there is one).
    // Internal nodes always have at least two children.
    const size_t j = i > 0 ? i - 1 : 0;
    const Node* a = i > 0 ? n->child(i - 1) : c.get();
    const Node* b = i > 0 ? c.get() : n->child(1);
    Grown m = combine(a, b, n->key(j));
    if (!m.right) {
      return Ref::adopt(Node::make_internal(
          cnt - 1, [&](size_t x) { return x < j ? n->child(x) : (x == j ? m.left.get() : n->child(x + 1)); },
          [n, j](size_t x) { return x < j ? n->key(x) : n->key(x + 1); }));
    }
    std::string_view msep = m.sep;
    return Ref::adopt(Node::make_internal(
        cnt, [&](size_t x) { return x == j ? m.left.get() : (x == j + 1 ? m.right.get() : n->child(x)); },
        [&](size_t x) { return x == j ? msep : n->key(x); }));
  }

  static size_t node_bytes(const Node* n) {
    size_t total = n->allocation_bytes();
    if (!n->leaf())
      for (size_t i = 0; i < n->count(); ++i) total += node_bytes(n->child(i));
    return total;
  }

  // Keys of n lie in [lo, hi) (null: unbounded).
  static bool check_node(const Node* n, size_t height, bool is_root, const std::string_view* lo,
                         const std::string_view* hi, size_t& count) {
    if (height == 0 || n->leaf() != (height == 1)) return false;
    const size_t keys = n->key_count();
    if (n->leaf() ? n->count() > pmap_detail::kLeafMax : n->count() > pmap_detail::kInternalMax) return false;
    if (!is_root && n->count() < min_fill(n)) return false;
    if (is_root && (n->leaf() ? n->count() == 0 : n->count() < 2)) return false;
    if (!n->heads_consistent()) return false;
    for (size_t i = 0; i < keys; ++i) {
      std::string_view k = n->key(i);
      if (i > 0 && compare_bytes(n->key(i - 1), k) >= 0) return false;
      if (lo != nullptr && compare_bytes(k, *lo) < 0) return false;
      if (hi != nullptr && compare_bytes(k, *hi) >= 0) return false;
    }
    if (n->leaf()) {
      count += n->count();
      return true;
    }
    for (size_t i = 0; i < n->count(); ++i) {
      std::string_view clo = i > 0 ? n->key(i - 1) : std::string_view();
      std::string_view chi = i + 1 < n->count() ? n->key(i) : std::string_view();
      if (!check_node(n->child(i), height - 1, false, i > 0 ? &clo : lo, i + 1 < n->count() ? &chi : hi,
                      count))
        return false;
    }
    return true;
  }

  Ref root_;
  size_t size_ = 0;
  size_t height_ = 0;  // levels, leaves included; 0 for the empty map
};

// A position in one version of a PMap. Holds a reference to that version's
// root, so the version outlives every iterator into it. Bidirectional.
// Dereferencing end() is not allowed; incrementing end() or decrementing
// begin() leaves the iterator where it is. One iterator object is not
// thread-safe; copies may be used on different threads.
template <class V, class Keys>
class PMap<V, Keys>::Iterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using reference = Entry;

  Iterator() = default;

  View key() const { return Keys::decode(leaf_->key(idx_)); }
  const V& value() const { return leaf_->value(idx_); }
  Entry operator*() const { return Entry{key(), value()}; }

  Iterator& operator++() {
    if (leaf_ != nullptr && idx_ < leaf_->count() && ++idx_ == leaf_->count()) next_leaf();
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }
  Iterator& operator--() {
    retreat();
    return *this;
  }
  Iterator operator--(int) {
    Iterator old = *this;
    retreat();
    return old;
  }
  // Positions are equal when they name the same slot of the same leaf; the
  // end of one version is its last leaf's one-past-the-end slot.
  bool operator==(const Iterator& o) const { return leaf_ == o.leaf_ && idx_ == o.idx_; }

 private:
  friend class PMap;
  struct Level {
    const Node* node;
    uint32_t idx;
  };

  // From the one-past-the-end slot of a leaf to the first slot of the next
  // leaf; stays put (the end position) after the last leaf.
  void next_leaf() {
    int level = static_cast<int>(height_) - 2;
    while (level >= 0 && path_[level].idx + 1 >= path_[level].node->count()) --level;
    if (level < 0) return;
    ++path_[level].idx;
    const Node* n = path_[level].node->child(path_[level].idx);
    for (size_t l = static_cast<size_t>(level) + 1; l + 1 < height_; ++l) {
      path_[l] = {n, 0};
      n = n->child(0);
    }
    leaf_ = n;
    idx_ = 0;
  }

  // Steps back one entry; false (and no move) at the first entry.
  bool retreat() {
    if (leaf_ == nullptr) return false;
    if (idx_ > 0) {
      --idx_;
      return true;
    }
    int level = static_cast<int>(height_) - 2;
    while (level >= 0 && path_[level].idx == 0) --level;
    if (level < 0) return false;
    --path_[level].idx;
    const Node* n = path_[level].node->child(path_[level].idx);
    for (size_t l = static_cast<size_t>(level) + 1; l + 1 < height_; ++l) {
      path_[l] = {n, static_cast<uint32_t>(n->count() - 1)};
      n = n->child(n->count() - 1);
    }
    leaf_ = n;
    idx_ = static_cast<uint32_t>(n->count() - 1);
    return true;
  }

  Ref root_;
  const Node* leaf_ = nullptr;
  uint32_t idx_ = 0;
  uint8_t height_ = 0;
  Level path_[pmap_detail::kMaxHeight - 1];  // internal levels, root first
};

// A reusable position for a series of prefix scans of one version, e.g. one
// lookup per row of a join. seek() goes to the first entry whose key starts
// with a prefix; next() steps through the entries that do, in key order.
// Each seek starts where the previous one ended: when the new prefix lies in
// the current leaf or in a subtree on the current path (the usual case when
// prefixes come in ascending order), it climbs only that far instead of
// searching from the root, and a scan tests a key against the prefix only
// when the leaf's last key does not already prove it inside. Any order of
// prefixes gives the same entries as PMap::prefix.
//
// Holds a reference to the version's root, so the version outlives the
// cursor. One cursor object is not thread-safe.
template <class V, class Keys>
class PMap<V, Keys>::Cursor {
 public:
  Cursor() = default;

  // Moves to the first entry whose key starts with prefix; valid() is false
  // when there is none. The empty prefix selects every entry.
  void seek(std::string_view prefix) {
    prefix_.assign(prefix.data(), prefix.size());
    valid_ = false;
    if (!root_) return;
    const pmap_detail::Probe pr(prefix_);
    if (leaf_ != nullptr && leaf_->count() > 0 && compare_bytes(prefix_, leaf_->key(0)) >= 0) {
      // The current leaf's lower bound is at or below the prefix: find the
      // lowest level whose subtree also ends above it.
      int level = static_cast<int>(height_) - 2;
      // Whether the path so far took the last child at every level: no
      // separator then bounds the current leaf above. When that holds up
      // to the root, the leaf is the last one and holds the prefix's place
      // (the newest entities sit there, so their lookups come here often).
      bool last_leaf = true;
      while (level >= 0) {
        const Level& lv = path_[level];
        if (lv.idx < lv.node->key_count()) {
          if (compare_bytes(prefix_, lv.node->key(lv.idx)) < 0) break;
          last_leaf = false;
        }
        if (level == static_cast<int>(height_) - 2 && next_leaf_holds(pr)) return;
        --level;
      }
      if (level == static_cast<int>(height_) - 2 || (level < 0 && last_leaf)) {
        idx_ = static_cast<uint32_t>(leaf_->rank(pr, false));
      } else if (level >= 0) {
        descend(path_[level].node->child(path_[level].idx), static_cast<size_t>(level) + 1, pr);
      } else {
        descend(root_.get(), 0, pr);
      }
    } else {
      descend(root_.get(), 0, pr);
    }
    if (idx_ >= leaf_->count() && !next_leaf()) return;
    enter_run(false);
  }

  // A hint for a later seek(prefix) that does not move the cursor: starts
  // fetching the search arrays of the leaf that would hold the prefix, or
  // with `key` the bytes of the key the seek would stop at, as far as the
  // leaf's heads tell (which reads its arrays: worth it once an earlier
  // hint fetched them). Only the current leaf and the few after it under
  // the same parent are considered, the usual places of the next
  // ascending seeks.
  void prefetch(std::string_view prefix, bool key) const {
    if (leaf_ == nullptr || height_ < 2) return;
    const Level& lv = path_[height_ - 2];
    // Separator j ends child j, as in next_leaf_holds.
    constexpr size_t kMaxSteps = 4;
    const size_t nk = lv.node->key_count();
    size_t j = lv.idx;
    while (j < nk && j < lv.idx + kMaxSteps && compare_bytes(prefix, lv.node->key(j)) >= 0) ++j;
    if (j == lv.idx + kMaxSteps) return;
    const Node* n = lv.node->child(j);
    if (!key) {
      if (n != leaf_) Node::prefetch_search(n, true);
      return;
    }
    const size_t i = n->rank_by_heads(pmap_detail::Probe(prefix));
    if (i < n->count()) __builtin_prefetch(n->key(i).data());
  }

  // Whether the cursor is at an entry within the prefix.
  bool valid() const { return valid_; }
  // The entry; requires valid().
  View key() const { return Keys::decode(leaf_->key(idx_)); }
  const V& value() const { return leaf_->value(idx_); }

  // To the next entry within the prefix; valid() turns false after the last.
  void next() {
    if (++idx_ < run_end_) return;
    if (idx_ >= leaf_->count()) {
      if (!next_leaf()) {
        valid_ = false;
        return;
      }
    }
    enter_run(true);
  }

 private:
  friend class PMap;
  struct Level {
    const Node* node;
    uint32_t idx;
  };

  Cursor(const Ref& root, size_t height) : root_(root), height_(static_cast<uint8_t>(height)) {}

  // When the prefix lies past the current leaf and before the separator
  // that ends the next one under the same parent (the usual step of
  // ascending seeks), moves there without searching the parent again and
  // finishes the seek; false (no move) otherwise.
  bool next_leaf_holds(const pmap_detail::Probe& pr) {
    Level& lv = path_[height_ - 2];
    const size_t next = lv.idx + 1;
    if (next >= lv.node->key_count() || compare_bytes(prefix_, lv.node->key(next)) >= 0) return false;
    lv.idx = static_cast<uint32_t>(next);
    leaf_ = lv.node->child(next);
    idx_ = static_cast<uint32_t>(leaf_->rank(pr, false));
    prefetch_next_leaf();
    if (idx_ >= leaf_->count() && !next_leaf()) return true;
    enter_run(false);
    return true;
  }

  // Searches from node n at `level` down to the probe's leaf position.
  void descend(const Node* n, size_t level, const pmap_detail::Probe& pr) {
    for (; level + 1 < height_; ++level) {
      const size_t i = n->rank(pr, true);
      path_[level] = {n, static_cast<uint32_t>(i)};
      n = n->child(i);
      Node::prefetch_search(n, level + 2 == height_);
    }
    leaf_ = n;
    idx_ = static_cast<uint32_t>(n->rank(pr, false));
    prefetch_next_leaf();
  }

  // Ascending seeks mostly land in the current leaf or the one after it:
  // start fetching the next leaf's search arrays while this one is used.
  void prefetch_next_leaf() const {
    if (height_ < 2) return;
    const Level& lv = path_[height_ - 2];
    if (lv.idx + 1 < lv.node->count()) Node::prefetch_search(lv.node->child(lv.idx + 1), true);
  }

  // To the first entry of the next leaf; false (and no move) after the last.
  bool next_leaf() {
    int level = static_cast<int>(height_) - 2;
    while (level >= 0 && path_[level].idx + 1 >= path_[level].node->count()) --level;
    if (level < 0) return false;
    ++path_[level].idx;
    const Node* n = path_[level].node->child(path_[level].idx);
    for (size_t l = static_cast<size_t>(level) + 1; l + 1 < height_; ++l) {
      path_[l] = {n, 0};
      n = n->child(0);
    }
    leaf_ = n;
    idx_ = 0;
    prefetch_next_leaf();
    return true;
  }

  // At entry idx_ of a leaf: whether it is within the prefix, and how far
  // the leaf's entries are known to be. Keys within a prefix are
  // contiguous, so a leaf whose last key starts with it holds nothing else
  // from idx_ on. Only a scan that goes on past its first entry looks at
  // the last key: a seek for one entry would pay a cache miss for it.
  void enter_run(bool probe_last) {
    valid_ = starts_with_bytes(leaf_->key(idx_), prefix_);
    if (!valid_) return;
    const size_t last = leaf_->count() - 1;
    run_end_ = static_cast<uint32_t>(probe_last && starts_with_bytes(leaf_->key(last), prefix_) ? last + 1
                                                                                                : idx_ + 1);
  }

  Ref root_;
  std::string prefix_;
  const Node* leaf_ = nullptr;
  uint32_t idx_ = 0;
  uint32_t run_end_ = 0;  // entries [idx_, run_end_) of the leaf are within the prefix
  bool valid_ = false;
  uint8_t height_ = 0;
  Level path_[pmap_detail::kMaxHeight - 1];  // internal levels, root first
};

// A batch of changes to one map (a "transient"). The first change that
// reaches a node shared with any other version copies it, with spare room;
// the copy is then reachable from this transient alone (its reference count
// is 1 on a path of such nodes), and later changes edit it in place. A batch
// of n changes thus copies each node on the touched paths once, rather than
// one path per change. Nodes that any published version or iterator can
// reach are never modified, so other versions, including the source map,
// never see the batch.
//
// persist() publishes the result and ends the transient: any later use of it
// (or of a moved-from one) throws std::logic_error. A transient dropped
// without persist() frees what it copied.
//
// Thread safety: one transient is used by one thread at a time. Other
// threads may meanwhile read, copy and drop any version, the source
// included.
template <class V, class Keys>
class PMap<V, Keys>::Transient {
 public:
  Transient(Transient&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        height_(std::exchange(o.height_, 0)),
        live_(std::exchange(o.live_, false)) {}
  Transient& operator=(Transient&& o) noexcept {
    if (this != &o) {
      drop();
      root_ = std::exchange(o.root_, nullptr);
      size_ = std::exchange(o.size_, 0);
      height_ = std::exchange(o.height_, 0);
      live_ = std::exchange(o.live_, false);
    }
    return *this;
  }
  Transient(const Transient&) = delete;
  Transient& operator=(const Transient&) = delete;
  ~Transient() { drop(); }

  size_t size() const {
    check_live();
    return size_;
  }
  bool empty() const { return size() == 0; }

  // The value stored under key, or null; valid until the next change made
  // through this transient (which may edit its leaf in place).
  const V* find(Arg key) const {
    check_live();
    typename Keys::Scratch scratch;
    std::string_view k = Keys::encode(key, scratch);
    if (root_ == nullptr) return nullptr;
    const pmap_detail::Probe pr(k);
    const Node* n = root_;
    for (size_t level = height_; level > 1; --level) {
      n = n->child(n->rank(pr, true));
      Node::prefetch_search(n, level == 2);
    }
    size_t i = n->find(pr);
    return i < n->count() ? &n->value(i) : nullptr;
  }
  bool contains(Arg key) const { return find(key) != nullptr; }

  // Binds key to value (replacing any earlier binding).
  void insert(Arg key, V value) {
    check_live();
    typename Keys::Scratch scratch;
    std::string_view k = Keys::encode(key, scratch);
    if (root_ == nullptr) {
      root_ = Node::make_leaf(
          1, [k](size_t) { return k; }, [&](void* dst, size_t) { new (dst) V(std::move(value)); });
      size_ = 1;
      height_ = 1;
      return;
    }
    const pmap_detail::Probe pr(k);
    Path p;
    const Node* leaf = descend(pr, p);
    const size_t pos = leaf->rank(pr, false);
    const bool present = pos < leaf->count() && leaf->key(pos) == k;
    own_path(p);
    Node* n = p.node[height_ - 1];
    if (present) {
      n->mutable_value(pos) = std::move(value);
      return;
    }
    ++size_;
    if (n->count() < pmap_detail::kLeafMax) {
      if (!n->has_room(k.size())) n = regrow(p, height_ - 1, k.size());
      n->leaf_insert(pos, k, std::move(value));
      return;
    }
    // A full leaf splits; splits are rare enough to take the copying route.
    const size_t cnt = n->count(), half = (cnt + 1) / 2;
    Ref left = Ref::adopt(Node::leaf_splice(n, 0, half, pos, k, &value));
    Ref right = Ref::adopt(Node::leaf_splice(n, half, cnt + 1, pos, k, &value));
    std::string sep = pmap_detail::short_separator(left->key(half - 1), right->key(0));
    replace(p, height_ - 1, left.detach());
    carry_split(p, std::move(right), std::move(sep));
  }

  // Removes key; returns whether it was present. An absent key copies nothing.
  bool erase(Arg key) {
    check_live();
    typename Keys::Scratch scratch;
    std::string_view k = Keys::encode(key, scratch);
    if (root_ == nullptr) return false;
    const pmap_detail::Probe pr(k);
    Path p;
    const Node* leaf = descend(pr, p);
    const size_t pos = leaf->find(pr);
    if (pos >= leaf->count()) return false;
    own_path(p);
    p.node[height_ - 1]->leaf_remove(pos);
    --size_;
    // Under-filled nodes merge with a sibling, bottom up.
    for (size_t level = height_ - 1; level > 0; --level) {
      Node* parent = p.node[level - 1];
      const size_t i = p.idx[level - 1];
      const Node* c = parent->child(i);
      if (c->count() >= min_fill(c)) break;
      const size_t j = i > 0 ? i - 1 : 0;
      const Node* a = parent->child(j);
      const Node* b = parent->child(j + 1);
      Grown m = combine(a, b, parent->key(j));
      const size_t cnt = parent->count();
      const Node* np;
      if (!m.right) {
        np = Node::make_internal(
            cnt - 1,
            [&](size_t x) {
              return x < j ? parent->child(x) : (x == j ? m.left.get() : parent->child(x + 1));
            },
            [&](size_t x) { return x < j ? parent->key(x) : parent->key(x + 1); });
      } else {
        std::string_view msep = m.sep;
        np = Node::make_internal(
            cnt,
            [&](size_t x) { return x == j ? m.left.get() : (x == j + 1 ? m.right.get() : parent->child(x)); },
            [&](size_t x) { return x == j ? msep : parent->key(x); });
      }
      replace(p, level - 1, np);
    }
    // An internal root left with one child gives way to that child; an empty
    // leaf root leaves the map empty.
    while (!root_->leaf() && root_->count() == 1) {
      const Node* only = root_->child(0);
      only->retain();
      root_->release();
      root_ = only;
      --height_;
    }
    if (root_->leaf() && root_->count() == 0) {
      root_->release();
      root_ = nullptr;
      height_ = 0;
    }
    return true;
  }

  // The map holding the batch's result. Ends the transient.
  PMap persist() && {
    check_live();
    PMap out;
    out.root_ = Ref::adopt(std::exchange(root_, nullptr));
    out.size_ = std::exchange(size_, 0);
    out.height_ = std::exchange(height_, 0);
    live_ = false;
    return out;
  }

 private:
  friend class PMap;

  Transient(Ref root, size_t size, size_t height)
      : root_(root.detach()), size_(size), height_(height), live_(true) {}

  // The nodes of one root-to-leaf path, root first, and the child taken at
  // each internal level.
  struct Path {
    Node* node[pmap_detail::kMaxHeight];
    size_t idx[pmap_detail::kMaxHeight];
  };

  void check_live() const {
    if (!live_) throw std::logic_error("persistent map transient used after persist()");
  }

  void drop() {
    if (root_ != nullptr) root_->release();
    root_ = nullptr;
  }

  // Records the path to the probe's leaf without changing anything, so a
  // change that turns out to be a no-op copies nothing. Returns the leaf.
  const Node* descend(const pmap_detail::Probe& pr, Path& p) const {
    const Node* n = root_;
    for (size_t level = 0; level + 1 < height_; ++level) {
      const size_t i = n->rank(pr, true);
      p.node[level] = const_cast<Node*>(n);
      p.idx[level] = i;
      n = n->child(i);
      Node::prefetch_search(n, level + 2 == height_);
    }
    p.node[height_ - 1] = const_cast<Node*>(n);
    return n;
  }

  // The slot holding the node of the given level: the root, or a child
  // pointer of the (owned) node above.
  const Node** slot(Path& p, size_t level) {
    return level == 0 ? &root_ : &p.node[level - 1]->mutable_children()[p.idx[level - 1]];
  }

  // Puts n (whose reference the caller hands over) where the node of the
  // given level was, and releases that node.
  void replace(Path& p, size_t level, const Node* n) {
    const Node** s = slot(p, level);
    const Node* old = *s;
    *s = n;
    old->release();
    p.node[level] = const_cast<Node*>(n);
  }

  // Makes every node of the path one this transient alone reaches, top
  // down: a node someone else also holds is replaced by a copy with room.
  // A copy retains its children, so below a copied node every node of the
  // path is shared as well and gets copied too.
  void own_path(Path& p) {
    for (size_t level = 0; level < height_; ++level) {
      const Node* n = p.node[level];
      if (!n->unique()) replace(p, level, Node::copy_with_room(n));
    }
  }

  // Moves the (owned) node of the given level into a larger allocation with
  // room for one more slot and key of key_len bytes.
  Node* regrow(Path& p, size_t level, size_t key_len) {
    Node* n = Node::move_with_room(p.node[level], key_len);
    *slot(p, level) = n;
    p.node[level] = n;
    return n;
  }

  // The leaf level split: `right` goes after the path's child at the level
  // above, separated by sep; further splits move up, and a split root makes
  // the tree one level taller.
  void carry_split(Path& p, Ref right, std::string sep) {
    for (size_t level = height_ - 1; level > 0; --level) {
      const size_t at = level - 1, i = p.idx[at];
      Node* n = p.node[at];
      if (n->count() < pmap_detail::kInternalMax) {
        if (!n->has_room(sep.size())) n = regrow(p, at, sep.size());
        n->internal_insert(i, right.detach(), sep);
        return;
      }
      const size_t total = n->count() + 1, half = total / 2;
      const Node* l = n->child(i);
      Ref nl = Ref::adopt(Node::internal_splice(n, i, l, right.get(), sep, 0, half));
      Ref nr = Ref::adopt(Node::internal_splice(n, i, l, right.get(), sep, half, total));
      const size_t y = half - 1;
      std::string up(y < i ? n->key(y) : (y == i ? std::string_view(sep) : n->key(y - 1)));
      replace(p, at, nl.detach());
      right = std::move(nr);
      sep = std::move(up);
    }
    if (height_ >= pmap_detail::kMaxHeight) throw std::length_error("persistent map too deep");
    const Node* kids[2] = {root_, right.get()};
    std::string_view s = sep;
    const Node* top = Node::make_internal(
        2, [&](size_t i) { return kids[i]; }, [&](size_t) { return s; });
    root_->release();  // now held by top
    root_ = top;
    ++height_;
  }

  const Node* root_ = nullptr;
  size_t size_ = 0;
  size_t height_ = 0;
  bool live_ = false;
};

// Builds a map from entries given in strictly increasing key order, filling
// leaves left to right: O(n), no path copying. Not thread-safe; one builder
// per thread. The builder is left empty by finish() and may be reused.
template <class V, class Keys>
class PMap<V, Keys>::Builder {
 public:
  Builder() = default;

  // Appends an entry. Returns false, and drops the entry, when key is not
  // above every key appended before.
  bool push_back(Arg key, V value) {
    typename Keys::Scratch scratch;
    std::string_view k = Keys::encode(key, scratch);
    if (!vals_.empty() && compare_bytes(k, last_key()) <= 0) return false;
    if (vals_.size() == pmap_detail::kLeafMax) flush_leaf();
    keys_.append(k.data(), k.size());
    offs_.push_back(keys_.size());
    vals_.push_back(std::move(value));
    ++size_;
    return true;
  }

  // Like push_back, but a key equal to the last one replaces its value
  // (the last binding wins), as when sorted input carries superseded entries.
  bool push_back_or_replace(Arg key, V value) {
    typename Keys::Scratch scratch;
    std::string_view k = Keys::encode(key, scratch);
    if (!vals_.empty() && k == last_key()) {
      vals_.back() = std::move(value);
      return true;
    }
    return push_back(key, std::move(value));
  }

  size_t size() const { return size_; }

  PMap finish() {
    PMap out;
    if (!vals_.empty()) {
      if (vals_.size() < pmap_detail::kLeafMin && !leaves_.empty())
        rebalance_tail();
      else
        flush_leaf();
    }
    out.size_ = size_;
    std::vector<Ref> level = std::move(leaves_);
    std::string seps = std::move(seps_);
    std::vector<size_t> sep_offs = std::move(sep_offs_);
    size_t height = level.empty() ? 0 : 1;
    while (level.size() > 1) {
      // Spread the children evenly so every parent is at least half full.
      const size_t m = level.size();
      const size_t parents = (m + pmap_detail::kInternalMax - 1) / pmap_detail::kInternalMax;
      const size_t base = m / parents, extra = m % parents;
      std::vector<Ref> up;
      up.reserve(parents);
      std::string up_seps;
      std::vector<size_t> up_offs{0};
      auto sep = [&](size_t j) {
        return std::string_view(seps).substr(sep_offs[j], sep_offs[j + 1] - sep_offs[j]);
      };
      size_t start = 0;
      for (size_t p = 0; p < parents; ++p) {
        const size_t cnt = base + (p < extra ? 1 : 0);
        up.push_back(Ref::adopt(Node::make_internal(
            cnt, [&](size_t i) { return level[start + i].get(); },
            [&](size_t j) { return sep(start + j); })));
        start += cnt;
        if (p + 1 < parents) {
          std::string_view s = sep(start - 1);
          up_seps.append(s.data(), s.size());
          up_offs.push_back(up_seps.size());
        }
      }
      level = std::move(up);
      seps = std::move(up_seps);
      sep_offs = std::move(up_offs);
      ++height;
    }
    if (!level.empty()) out.root_ = std::move(level[0]);
    out.height_ = height;
    *this = Builder();
    return out;
  }

 private:
  std::string_view buffered_key(size_t i) const {
    return std::string_view(keys_).substr(offs_[i], offs_[i + 1] - offs_[i]);
  }
  std::string_view last_key() const { return buffered_key(vals_.size() - 1); }

  void add_leaf(Ref leaf, std::string_view first_key, std::string_view last) {
    if (!leaves_.empty()) {
      std::string s = pmap_detail::short_separator(prev_last_, first_key);
      seps_.append(s);
      sep_offs_.push_back(seps_.size());
    }
    prev_last_.assign(last.data(), last.size());
    leaves_.push_back(std::move(leaf));
  }

  void flush_leaf() {
    Ref leaf = Ref::adopt(Node::make_leaf(
        vals_.size(), [this](size_t i) { return buffered_key(i); },
        [this](void* dst, size_t i) { new (dst) V(std::move(vals_[i])); }));
    add_leaf(std::move(leaf), buffered_key(0), last_key());
    clear_buffer();
  }

  // The final leaf would be under-filled: share the entries of the last full
  // leaf with it so both halves are at least half full. The separator before
  // that leaf stays valid, as the left half starts with the same key.
  void rebalance_tail() {
    Ref prev = std::move(leaves_.back());
    leaves_.pop_back();
    const Node* p = prev.get();
    const size_t pc = p->count(), total = pc + vals_.size();
    const size_t half = total / 2;
    auto key_at = [&](size_t i) { return i < pc ? p->key(i) : buffered_key(i - pc); };
    auto init = [&](void* dst, size_t i) {
      if (i < pc)
        new (dst) V(p->value(i));
      else
        new (dst) V(std::move(vals_[i - pc]));
    };
    leaves_.push_back(Ref::adopt(Node::make_leaf(half, key_at, init)));
    leaves_.push_back(Ref::adopt(Node::make_leaf(
        total - half, [&](size_t i) { return key_at(i + half); },
        [&](void* dst, size_t i) { init(dst, i + half); })));
    seps_.append(pmap_detail::short_separator(key_at(half - 1), key_at(half)));
    sep_offs_.push_back(seps_.size());
    std::string_view last = key_at(total - 1);
    prev_last_.assign(last.data(), last.size());
    clear_buffer();
  }

  void clear_buffer() {
    keys_.clear();
    offs_.assign(1, 0);
    vals_.clear();
  }

  // The leaf being filled.
  std::string keys_;
  std::vector<size_t> offs_{0};
  std::vector<V> vals_;
  // Completed leaves and the separators between neighbours (leaves_.size() - 1
  // of them, separator j at seps_[sep_offs_[j], sep_offs_[j + 1])).
  std::vector<Ref> leaves_;
  std::string seps_;
  std::vector<size_t> sep_offs_{0};
  std::string prev_last_;  // last key of leaves_.back()
  size_t size_ = 0;
};

}  // namespace tolvek_db
