// The tree nodes behind PMap: immutable, reference-counted B+tree nodes whose
// keys live inline in one byte arena per node.
//
// Layout of one allocation:
//   [header][slots][uint32 key offsets][key bytes]
// A leaf's slots are its values and it holds `count` keys; an internal node's
// slots are child pointers and it holds `count - 1` separator keys (separator
// j lies between child j and child j + 1: every key of child j sorts below it,
// every key of child j + 1 at or above it). Key i is bytes[off[i], off[i+1]).
// A scan over a leaf therefore walks two flat arrays and never chases a
// per-key pointer.
//
// Ownership: a node owns one reference to each child and owns its values. A
// node is never modified after construction, so any number of threads may read
// it; the reference count is atomic, so versions sharing a node may be copied
// and dropped on different threads. Internal to PMap; not a public interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace tolvek_db::pmap_detail {

// Node capacities. Leaves of 64 entries keep scans on flat arrays and make a
// path copy cost about one leaf. Internal nodes are narrower because copying
// one retains every child (a cache miss each), which dominates an insert. The
// minimum fill of a quarter keeps depth logarithmic after erases without
// frequent merges.
inline constexpr size_t kLeafMax = 64;
inline constexpr size_t kLeafMin = kLeafMax / 4;
inline constexpr size_t kInternalMax = 32;
inline constexpr size_t kInternalMin = kInternalMax / 4;
// Every non-root internal node has at least kInternalMin children, so a tree
// of this height would hold far more entries than memory can.
inline constexpr size_t kMaxHeight = 16;

// Shortest byte string s with a < s <= b, given a < b: b cut one byte after
// the common prefix of a and b. Separators only need to split, not to equal a
// key, so internal nodes stay small.
std::string short_separator(std::string_view a, std::string_view b);

// Throws std::length_error when a node's key bytes would not fit its 32-bit
// offsets (only possible with keys of gigabytes).
void check_arena_size(size_t bytes);

template <class V>
class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool leaf() const { return leaf_; }
  size_t count() const { return count_; }
  // Number of keys: entries of a leaf, separators of an internal node.
  size_t key_count() const { return leaf_ ? count_ : count_ - 1; }

  std::string_view key(size_t i) const {
    const uint32_t* off = offsets();
    return {bytes() + off[i], static_cast<size_t>(off[i + 1] - off[i])};
  }
  const V& value(size_t i) const { return values()[i]; }
  const Node* child(size_t i) const { return children()[i]; }

  void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(const_cast<Node*>(this));
  }

  // Bytes of this node's allocation (not counting children or what values own).
  size_t allocation_bytes() const { return size_t{bytes_pos_} + key_bytes_; }

  // Builds a leaf of n entries. key_at(i) yields key i (strictly increasing);
  // init(void* dst, i) constructs value i in place. Returns with one reference.
  template <class KeyAt, class Init>
  static Node* make_leaf(size_t n, KeyAt key_at, Init init) {
    size_t kb = 0;
    for (size_t i = 0; i < n; ++i) kb += key_at(i).size();
    Node* node = allocate(true, n, kb);
    uint32_t* off = node->offsets();
    char* out = node->bytes();
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
      std::string_view k = key_at(i);
      off[i] = static_cast<uint32_t>(pos);
      if (!k.empty()) std::memcpy(out + pos, k.data(), k.size());
      pos += k.size();
    }
    off[n] = static_cast<uint32_t>(pos);
    V* vals = node->values();
    size_t built = 0;
    try {
      for (; built < n; ++built) init(static_cast<void*>(vals + built), built);
    } catch (...) {
      for (size_t i = 0; i < built; ++i) vals[i].~V();
      free_storage(node);
      throw;
    }
    return node;
  }

  // Builds an internal node of n >= 1 children. child_at(i) yields child i,
  // which the node retains; sep_at(j) yields separator j for j < n - 1.
  template <class ChildAt, class SepAt>
  static Node* make_internal(size_t n, ChildAt child_at, SepAt sep_at) {
    size_t kb = 0;
    for (size_t j = 0; j + 1 < n; ++j) kb += sep_at(j).size();
    Node* node = allocate(false, n, kb);
    uint32_t* off = node->offsets();
    char* out = node->bytes();
    size_t pos = 0;
    for (size_t j = 0; j + 1 < n; ++j) {
      std::string_view s = sep_at(j);
      off[j] = static_cast<uint32_t>(pos);
      if (!s.empty()) std::memcpy(out + pos, s.data(), s.size());
      pos += s.size();
    }
    off[n - 1] = static_cast<uint32_t>(pos);
    const Node** kids = node->children();
    for (size_t i = 0; i < n; ++i) {
      const Node* c = child_at(i);
      c->retain();
      kids[i] = c;
    }
    return node;
  }

 private:
  struct Layout {
    size_t slots, offsets, bytes, total;
  };
  static constexpr size_t kAlign = alignof(V) > alignof(void*) ? alignof(V) : alignof(void*);
  static constexpr size_t round_up(size_t x, size_t a) { return (x + a - 1) / a * a; }
  static Layout layout(bool leaf, size_t count, size_t key_bytes) {
    Layout l;
    l.slots = round_up(sizeof(Node), kAlign);
    size_t slot_bytes = leaf ? count * sizeof(V) : count * sizeof(Node*);
    l.offsets = round_up(l.slots + slot_bytes, alignof(uint32_t));
    size_t nkeys = leaf ? count : (count == 0 ? 0 : count - 1);
    l.bytes = l.offsets + (nkeys + 1) * sizeof(uint32_t);
    l.total = l.bytes + key_bytes;
    return l;
  }

  Node(bool leaf, size_t count, size_t key_bytes, const Layout& l)
      : refs_(1),
        count_(static_cast<uint16_t>(count)),
        leaf_(leaf),
        key_bytes_(static_cast<uint32_t>(key_bytes)),
        offsets_pos_(static_cast<uint32_t>(l.offsets)),
        bytes_pos_(static_cast<uint32_t>(l.bytes)) {}

  static Node* allocate(bool leaf, size_t count, size_t key_bytes) {
    check_arena_size(key_bytes);
    Layout l = layout(leaf, count, key_bytes);
    void* p = ::operator new (l.total, std::align_val_t{kAlign});
    return new (p) Node(leaf, count, key_bytes, l);
  }

  static void free_storage(Node* node) {
    size_t total = node->allocation_bytes();
    node->~Node();
    ::operator delete (static_cast<void*>(node), total, std::align_val_t{kAlign});
  }

  static void destroy(Node* node) {
    if (node->leaf_) {
      V* vals = node->values();
      for (size_t i = 0; i < node->count_; ++i) vals[i].~V();
    } else {
      const Node** kids = node->children();
      for (size_t i = 0; i < node->count_; ++i) kids[i]->release();
    }
    free_storage(node);
  }

  char* base() const { return reinterpret_cast<char*>(const_cast<Node*>(this)); }
  V* values() const { return std::launder(reinterpret_cast<V*>(base() + slots_pos())); }
  const Node** children() const { return reinterpret_cast<const Node**>(base() + slots_pos()); }
  uint32_t* offsets() const { return reinterpret_cast<uint32_t*>(base() + offsets_pos_); }
  char* bytes() const { return base() + bytes_pos_; }
  static size_t slots_pos() { return round_up(sizeof(Node), kAlign); }

  mutable std::atomic<uint32_t> refs_;
  uint16_t count_;
  bool leaf_;
  uint32_t key_bytes_;
  // Positions of the offsets and key bytes, fixed at construction so that key
  // access in a binary search is two loads.
  uint32_t offsets_pos_;
  uint32_t bytes_pos_;
};

// An owning reference to a node (like an intrusive shared pointer).
template <class V>
class NodeRef {
 public:
  NodeRef() = default;
  // Takes over the one reference a make_* call returned.
  static NodeRef adopt(const Node<V>* n) {
    NodeRef r;
    r.p_ = n;
    return r;
  }
  // Adds a reference to a node someone else owns.
  static NodeRef share(const Node<V>* n) {
    if (n != nullptr) n->retain();
    return adopt(n);
  }
  NodeRef(const NodeRef& o) : p_(o.p_) {
    if (p_ != nullptr) p_->retain();
  }
  NodeRef(NodeRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  NodeRef& operator=(NodeRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~NodeRef() {
    if (p_ != nullptr) p_->release();
  }
  const Node<V>* get() const { return p_; }
  const Node<V>* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  const Node<V>* p_ = nullptr;
};

}  // namespace tolvek_db::pmap_detail
