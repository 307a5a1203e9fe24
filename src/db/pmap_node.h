// The tree nodes behind PMap: immutable, reference-counted B+tree nodes whose
// keys live inline in one byte arena per node.
//
// Layout of one allocation:
//   [header][uint64 key heads][uint32 key offsets][slots][key bytes][padding]
// A leaf's slots are its values and it holds `count` keys; an internal node's
// slots are child pointers and it holds `count - 1` separator keys (separator
// j lies between child j and child j + 1: every key of child j sorts below it,
// every key of child j + 1 at or above it). Key i is bytes[off[i], off[i+1]).
// A scan over a leaf therefore walks two flat arrays and never chases a
// per-key pointer.
//
// Key heads make a search compare integers: each node picks up to eight byte
// positions among the first kWindow of its keys, the first positions at which
// its keys are not all equal, and stores for every key those bytes packed
// big-endian into a uint64. Heads are ordered like the keys, so a binary
// search runs over one flat array (a few cache lines, fetched at once) and
// reads key bytes only to confirm a match or to split a run of equal heads.
// The header keeps a copy of the first window of key 0 (the template): at the
// positions a node did not pick, below its last picked one, every key of the
// node equals the template, which is what lets a searched key that is not in
// the node get a head ordered correctly against the node's heads.
//
// A node made by a batch edit (PMap::Transient) may carry spare room: more
// slots than entries and more arena bytes than keys, so that later edits of
// the same batch insert into it in place instead of copying it again.
//
// Ownership: a node owns one reference to each child and owns its values. A
// node reachable from a published version (any PMap or iterator) is never
// modified, so any number of threads may read it; the reference count is
// atomic, so versions sharing a node may be copied and dropped on different
// threads. Only a node that one transient alone can reach (reference count 1
// on a path of such nodes from the transient's root) is edited in place, by
// the mutators below marked so. Internal to PMap; not a public interface.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "db/pmap_keys.h"

namespace tolvek_db::pmap_detail {

// Node capacities. Leaves of 64 entries keep scans on flat arrays and make a
// path copy cost about one leaf. Internal nodes are narrower because copying
// one retains every child, which dominates an insert. The minimum fill of a
// quarter keeps depth logarithmic after erases without frequent merges.
inline constexpr size_t kLeafMax = 64;
inline constexpr size_t kLeafMin = kLeafMax / 4;
inline constexpr size_t kInternalMax = 32;
inline constexpr size_t kInternalMin = kInternalMax / 4;
// Every non-root internal node has at least kInternalMin children, so a tree
// of this height would hold far more entries than memory can.
inline constexpr size_t kMaxHeight = 16;

// Bytes of a key that heads may draw on, and bytes of a head.
inline constexpr size_t kWindow = 32;
inline constexpr int kHeadBytes = 8;

// Shortest byte string s with a < s <= b, given a < b: b cut one byte after
// the common prefix of a and b. Separators only need to split, not to equal a
// key, so internal nodes stay small.
std::string short_separator(std::string_view a, std::string_view b);

// Throws std::length_error when a node's key bytes would not fit its 32-bit
// offsets (only possible with keys of gigabytes).
void check_arena_size(size_t bytes);

// The first kWindow bytes of a key, zero past its end, and which of those
// positions the key has (bit p set: the key has a byte at position p).
struct Window {
  unsigned char b[kWindow];
  uint32_t present;

  // From a key that may end anywhere (a caller's key).
  void load(std::string_view k) {
    std::memset(b, 0, kWindow);
    const size_t n = k.size() < kWindow ? k.size() : kWindow;
    if (n != 0) std::memcpy(b, k.data(), n);
    present = presence(k.size());
  }
  // From a key in a node arena, which is followed by at least kWindow
  // readable bytes, so a fixed-size copy is in bounds.
  void load_padded(const char* p, size_t len) {
    std::memcpy(b, p, kWindow);
    if (len < kWindow) std::memset(b + len, 0, kWindow - len);
    present = presence(len);
  }
  static uint32_t presence(size_t len) { return len >= kWindow ? ~uint32_t{0} : (uint32_t{1} << len) - 1; }
};

// Positions (bits) at which two windows differ, a missing byte differing from
// every byte.
inline uint32_t window_diff(const Window& a, const Window& b) {
  uint32_t eq;
#if defined(__SSE2__)
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.b));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.b + 16));
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.b));
  const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.b + 16));
  eq = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0))) |
       (static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a1, b1))) << 16);
#else
  eq = 0;
  for (size_t i = 0; i < kWindow; ++i) eq |= static_cast<uint32_t>(a.b[i] == b.b[i]) << i;
#endif
  return ~eq | (a.present ^ b.present);
}

// The lowest kHeadBytes set bits of m.
inline uint32_t first_positions(uint32_t m) {
  uint32_t out = 0;
  for (int i = 0; i < kHeadBytes && m != 0; ++i) {
    out |= m & (~m + 1);
    m &= m - 1;
  }
  return out;
}

// The head of a node key: its bytes at the picked positions, big-endian.
inline uint64_t key_head(const Window& w, uint32_t picked) {
  uint64_t h = 0;
  int n = 0;
  for (uint32_t m = picked; m != 0; m &= m - 1, ++n) h = (h << 8) | w.b[std::countr_zero(m)];
  return n == 0 ? 0 : h << (8 * (kHeadBytes - n));
}

// Positions at which the key at p (len bytes, followed by at least kWindow
// readable bytes) differs from the window t; like window_diff without
// copying the key into a window first.
inline uint32_t arena_key_diff(const char* p, size_t len, const Window& t) {
#if defined(__SSE2__)
  const __m128i n = _mm_set1_epi8(static_cast<char>(len < kWindow ? len : kWindow));
  const __m128i idx0 = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i idx1 = _mm_add_epi8(idx0, _mm_set1_epi8(16));
  const __m128i k0 =
      _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_cmpgt_epi8(n, idx0));
  const __m128i k1 =
      _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), _mm_cmpgt_epi8(n, idx1));
  const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.b));
  const __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.b + 16));
  const uint32_t eq = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(k0, t0))) |
                      (static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(k1, t1))) << 16);
  return ~eq | (Window::presence(len) ^ t.present);
#else
  Window w;
  w.load_padded(p, len);
  return window_diff(w, t);
#endif
}

// Extracts heads of keys in a node arena for one set of picked positions.
class HeadPicker {
 public:
  explicit HeadPicker(uint32_t picked) {
    for (uint32_t m = picked; m != 0 && n_ < kHeadBytes; m &= m - 1) pos_[n_++] = std::countr_zero(m);
  }
  // The key at p (len bytes, followed by at least kWindow readable bytes).
  uint64_t head(const char* p, size_t len) const {
    uint64_t h = 0;
    for (int j = 0; j < kHeadBytes; ++j) {
      const uint32_t at = pos_[j];
      const uint64_t byte = (j < n_ && at < len) ? static_cast<unsigned char>(p[at]) : 0;
      h = (h << 8) | byte;
    }
    return h;
  }

 private:
  int n_ = 0;
  uint32_t pos_[kHeadBytes] = {};
};

// The head of a searched key against a node with this template and these
// picked positions: compared with the node's heads, a smaller (greater) head
// means the key sorts below (above) that node key; equal heads decide nothing.
// When the key leaves the template at an unpicked position q below the last
// picked one, it sorts below or above every node key that matches it on the
// picked positions before q, so the picked positions after q are filled with
// the lowest or highest byte.
inline uint64_t probe_head(const Window& s, const Window& tmpl, uint32_t picked) {
  if (picked == 0) return 0;
  const uint32_t below_last = (uint32_t{1} << (31 - std::countl_zero(picked))) - 1;
  const uint32_t off = window_diff(s, tmpl) & ~picked & below_last;
  if (off == 0) return key_head(s, picked);
  const int q = std::countr_zero(off);
  const bool s_has = (s.present >> q) & 1, t_has = (tmpl.present >> q) & 1;
  const bool below = !s_has || (t_has && s.b[q] < tmpl.b[q]);
  const unsigned char fill = below ? 0x00 : 0xFF;
  uint64_t h = 0;
  int n = 0;
  for (uint32_t m = picked; m != 0; m &= m - 1, ++n) {
    const int p = std::countr_zero(m);
    h = (h << 8) | (p < q ? s.b[p] : fill);
  }
  return h << (8 * (kHeadBytes - n));
}

// A searched key with its window, computed once per operation.
struct Probe {
  explicit Probe(std::string_view k) : key(k) { w.load(k); }
  std::string_view key;
  Window w;
};

// Index of the first of the n heads not below h (n may be 0).
inline size_t heads_lower(const uint64_t* heads, size_t n, uint64_t h) {
  if (n == 0) return 0;
  const uint64_t* base = heads;
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half - 1] < h ? base + half : base;
    n -= half;
  }
  return static_cast<size_t>(base - heads) + (*base < h);
}
// Index of the first of the n heads above h.
inline size_t heads_upper(const uint64_t* heads, size_t n, uint64_t h) {
  if (n == 0) return 0;
  const uint64_t* base = heads;
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half - 1] <= h ? base + half : base;
    n -= half;
  }
  return static_cast<size_t>(base - heads) + (*base <= h);
}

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
  const uint64_t* heads() const { return reinterpret_cast<const uint64_t*>(base() + heads_pos()); }
  uint32_t picked() const { return picked_; }
  const Window& key_template() const { return tmpl_; }

  void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(const_cast<Node*>(this));
  }
  // Whether the caller's reference is the only one. Acquire pairs with the
  // release in release(): whatever a former holder did with the node happens
  // before the caller edits it.
  bool unique() const { return refs_.load(std::memory_order_acquire) == 1; }

  // Bytes of this node's allocation (not counting children or what values own).
  size_t allocation_bytes() const { return size_t{bytes_pos_} + key_cap_ + kWindow; }

  // Entries (leaf) or children (internal) the allocation has room for.
  size_t slot_capacity() const { return (bytes_pos_ - slots_pos_) / (leaf_ ? sizeof(V) : sizeof(Node*)); }
  // Whether one more slot and a key of key_len bytes fit without reallocating.
  bool has_room(size_t key_len) const { return count_ < slot_capacity() && key_bytes_ + key_len <= key_cap_; }

  // A copy of n with spare room for later in-place edits (at most a full
  // node's slots). Retains n's children or copies its values; n is unchanged.
  static Node* copy_with_room(const Node* n) {
    Node* node = allocate_like(n, 0);
    if (n->leaf_) {
      const V* src = n->values();
      if constexpr (std::is_trivially_copyable_v<V>) {
        std::memcpy(static_cast<void*>(node->values()), src, n->count_ * sizeof(V));
      } else {
        fill_values(node, n->count_, [src](void* dst, size_t i) { new (dst) V(src[i]); });
      }
    } else {
      const Node** kids = node->children();
      std::memcpy(static_cast<void*>(kids), n->children(), n->count_ * sizeof(Node*));
      retain_all(kids, n->count_, n->count_);
    }
    return node;
  }

  // Like copy_with_room, for a node the caller alone can reach: its values
  // and child references move over (no reference-count traffic) and n is
  // freed. The room takes at least one more key of key_len bytes.
  static Node* move_with_room(Node* n, size_t key_len) {
    static_assert(std::is_nothrow_move_constructible_v<V>);
    Node* node = allocate_like(n, key_len);
    if (n->leaf_) {
      V* src = n->values();
      V* dst = node->values();
      for (size_t i = 0; i < n->count_; ++i) new (dst + i) V(std::move(src[i]));
      destroy_values(src, 0, n->count_);
    } else {
      std::memcpy(static_cast<void*>(node->children()), n->children(), n->count_ * sizeof(Node*));
    }
    free_storage(n);
    return node;
  }

  // In-place mutators: only for a node its caller alone can reach.

  V& mutable_value(size_t i) { return values()[i]; }
  const Node** mutable_children() { return children(); }

  // Inserts (k, v) as entry pos of this leaf; has_room(k.size()) must hold.
  void leaf_insert(size_t pos, std::string_view k, V&& v) {
    V* vals = values();
    const size_t cnt = count_;
    if constexpr (std::is_trivially_copyable_v<V>) {
      std::memmove(static_cast<void*>(vals + pos + 1), vals + pos, (cnt - pos) * sizeof(V));
      new (vals + pos) V(std::move(v));
    } else {
      if (pos == cnt) {
        new (vals + cnt) V(std::move(v));
      } else {
        new (vals + cnt) V(std::move(vals[cnt - 1]));
        for (size_t x = cnt - 1; x > pos; --x) vals[x] = std::move(vals[x - 1]);
        vals[pos] = std::move(v);
      }
    }
    ++count_;
    insert_key(pos, k);
  }

  // Removes entry pos of this leaf. Heads, picked positions and template stay
  // right for a subset of the keys.
  void leaf_remove(size_t pos) {
    const size_t cnt = count_;
    V* vals = values();
    if constexpr (std::is_trivially_copyable_v<V>) {
      std::memmove(static_cast<void*>(vals + pos), vals + pos + 1, (cnt - pos - 1) * sizeof(V));
    } else {
      for (size_t x = pos; x + 1 < cnt; ++x) vals[x] = std::move(vals[x + 1]);
      vals[cnt - 1].~V();
    }
    remove_key(pos, cnt);
    --count_;
  }

  // Inserts child r after child i of this internal node, separated from
  // child i by sep; has_room(sep.size()) must hold. Takes over the caller's
  // reference to r.
  void internal_insert(size_t i, const Node* r, std::string_view sep) {
    const Node** kids = children();
    std::memmove(static_cast<void*>(kids + i + 2), kids + i + 1, (count_ - i - 1) * sizeof(Node*));
    kids[i + 1] = r;
    ++count_;
    insert_key(i, sep);
  }

  // Starts fetching what a search of n reads first (header, heads, offsets)
  // before it is needed, so the cache misses overlap instead of queueing one
  // after another down a binary search. Harmless on a null or short node: a
  // prefetch never faults.
  static void prefetch_search(const Node* n, bool leaf) {
    const char* p = reinterpret_cast<const char*>(n);
    const size_t keys = leaf ? kLeafMax : kInternalMax - 1;
    const size_t span = heads_pos() + keys * sizeof(uint64_t) + (keys + 1) * sizeof(uint32_t);
    for (size_t b = 0; b < span; b += 64) __builtin_prefetch(p + b);
  }

  // Number of keys below (inclusive: at or below) the probe's key. For an
  // internal node with inclusive set, the index of the child to descend into.
  size_t rank(const Probe& pr, bool inclusive) const {
    const size_t nk = key_count();
    const uint64_t* hs = heads();
    const uint64_t h = probe_head(pr.w, tmpl_, picked_);
    size_t lo = heads_lower(hs, nk, h);
    if (lo == nk || hs[lo] != h) return lo;
    // A run of equal heads: decide within it on the full keys.
    size_t hi = lo + heads_upper(hs + lo, nk - lo, h);
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const int c = compare_bytes(key(mid), pr.key);
      if (c < 0 || (inclusive && c == 0))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  // The first key whose head is not below the probe's: rank() (exclusive)
  // or a key before it in a run of equal heads, found without reading any
  // key bytes. For hints that fetch ahead.
  size_t rank_by_heads(const Probe& pr) const {
    return heads_lower(heads(), key_count(), probe_head(pr.w, tmpl_, picked_));
  }

  // Index of the probe's key in this leaf, or count() when absent.
  size_t find(const Probe& pr) const {
    const size_t nk = count_;
    const uint64_t* hs = heads();
    const uint64_t h = probe_head(pr.w, tmpl_, picked_);
    size_t i = heads_lower(hs, nk, h);
    for (; i < nk && hs[i] == h; ++i) {
      const int c = compare_bytes(key(i), pr.key);
      if (c == 0) return i;
      if (c > 0) break;
    }
    return nk;
  }

  // Whether heads, picked positions and template agree with the keys: for
  // tests. Every key must equal the template at each unpicked position below
  // the last picked one (at every unpicked position when fewer than
  // kHeadBytes are picked), and heads must be the keys' bytes at the picked
  // positions.
  bool heads_consistent() const {
    if (std::popcount(picked_) > kHeadBytes) return false;
    const uint32_t last = picked_ == 0 ? 0 : uint32_t{1} << (31 - std::countl_zero(picked_));
    const uint32_t must_match = std::popcount(picked_) < kHeadBytes ? ~picked_ : ~picked_ & (last - 1);
    const uint64_t* hs = heads();
    for (size_t i = 0; i < key_count(); ++i) {
      Window w;
      w.load(key(i));
      if ((window_diff(w, tmpl_) & must_match) != 0) return false;
      if (hs[i] != key_head(w, picked_)) return false;
      if (i > 0 && hs[i - 1] > hs[i]) return false;
    }
    return true;
  }

  // Builds a leaf of n entries. key_at(i) yields key i (strictly increasing);
  // init(void* dst, i) constructs value i in place. Returns with one reference.
  template <class KeyAt, class Init>
  static Node* make_leaf(size_t n, KeyAt key_at, Init init) {
    size_t kb = 0;
    for (size_t i = 0; i < n; ++i) kb += key_at(i).size();
    Node* node = allocate(true, n, kb);
    node->fill_keys(n, key_at);
    node->compute_heads();
    fill_values(node, n, init);
    return node;
  }

  // Builds an internal node of n >= 1 children. child_at(i) yields child i,
  // which the node retains; sep_at(j) yields separator j for j < n - 1.
  template <class ChildAt, class SepAt>
  static Node* make_internal(size_t n, ChildAt child_at, SepAt sep_at) {
    size_t kb = 0;
    for (size_t j = 0; j + 1 < n; ++j) kb += sep_at(j).size();
    Node* node = allocate(false, n, kb);
    node->fill_keys(n - 1, sep_at);
    node->compute_heads();
    const Node** kids = node->children();
    for (size_t i = 0; i < n; ++i) kids[i] = child_at(i);
    retain_all(kids, n, n);
    return node;
  }

  // The leaf n with value v at pos instead of n's (same keys). The keys,
  // heads and offsets are copied as blocks.
  static Node* leaf_replace(const Node* n, size_t pos, V& v) {
    const size_t cnt = n->count_;
    Node* node = allocate(true, cnt, n->key_bytes_);
    node->copy_search_data(n);
    std::memcpy(node->bytes(), n->bytes(), n->key_bytes_);
    const V* src = n->values();
    if constexpr (std::is_trivially_copyable_v<V>) {
      std::memcpy(static_cast<void*>(node->values()), src, cnt * sizeof(V));
      node->values()[pos] = std::move(v);
    } else {
      fill_values(node, cnt, [&](void* dst, size_t i) {
        if (i == pos)
          new (dst) V(std::move(v));
        else
          new (dst) V(src[i]);
      });
    }
    return node;
  }

  // A leaf of entries [a, b) of the sequence "the entries of n with (k, *v)
  // inserted at pos" (with v null: of n's entries alone). Inserting is one
  // call with the whole range; splitting a full leaf is two. Keys, offsets,
  // heads and values are copied as blocks; heads are recomputed only when
  // the new key differs from the node's template at a position the heads do
  // not cover.
  static Node* leaf_splice(const Node* n, size_t a, size_t b, size_t pos, std::string_view k, V* v) {
    const bool ins = v != nullptr;
    const size_t s0 = ins && a > pos ? a - 1 : a;
    const size_t s2 = ins && b > pos ? b - 1 : b;
    const bool with_new = ins && a <= pos && pos < b;
    const size_t s1 = with_new ? pos : s2;
    const uint32_t* so = n->offsets();
    Node* node = allocate(true, b - a, size_t{so[s2] - so[s0]} + (with_new ? k.size() : 0));
    node->splice_keys(n, s0, s1, s2, with_new, k);
    const V* src = n->values();
    if constexpr (std::is_trivially_copyable_v<V>) {
      V* dst = node->values();
      std::memcpy(static_cast<void*>(dst), src + s0, (s1 - s0) * sizeof(V));
      if (with_new) new (dst + (s1 - s0)) V(std::move(*v));
      std::memcpy(static_cast<void*>(dst + (s1 - s0) + with_new), src + s1, (s2 - s1) * sizeof(V));
    } else {
      const size_t at = s1 - s0;
      fill_values(node, b - a, [&](void* dst, size_t x) {
        if (with_new && x == at)
          new (dst) V(std::move(*v));
        else
          new (dst) V(src[s0 + (with_new && x > at ? x - 1 : x)]);
      });
    }
    return node;
  }

  // An internal node of children [a, b) of the sequence "the children of n
  // with child i replaced by l and, when r is not null, r inserted after it,
  // separated from l by sep". The node retains its children.
  static Node* internal_splice(const Node* n, size_t i, const Node* l, const Node* r, std::string_view sep,
                               size_t a, size_t b) {
    const bool ins = r != nullptr;
    // Separators of the slice: [a, b - 1) of the separator sequence, which
    // has sep at index i when r is inserted.
    const size_t ya = a, yb = b - 1;
    const size_t s0 = ins && ya > i ? ya - 1 : ya;
    const size_t s2 = ins && yb > i ? yb - 1 : yb;
    const bool with_new = ins && ya <= i && i < yb;
    const size_t s1 = with_new ? i : s2;
    const uint32_t* so = n->offsets();
    Node* node = allocate(false, b - a, size_t{so[s2] - so[s0]} + (with_new ? sep.size() : 0));
    node->splice_keys(n, s0, s1, s2, with_new, sep);
    const Node** kids = node->children();
    const Node* const* src = n->children();
    for (size_t x = a; x < b; ++x) {
      const Node* c;
      if (x < i)
        c = src[x];
      else if (x == i)
        c = l;
      else if (ins && x == i + 1)
        c = r;
      else
        c = src[ins ? x - 1 : x];
      kids[x - a] = c;
    }
    retain_all(kids, b - a, b - a);
    return node;
  }

  // The leaf n without entry pos (n has at least two entries). Heads and
  // template stay right for a subset of the keys.
  static Node* leaf_erase(const Node* n, size_t pos) {
    const size_t cnt = n->count_;
    const uint32_t* so = n->offsets();
    const uint32_t ks = so[pos + 1] - so[pos];
    Node* node = allocate(true, cnt - 1, n->key_bytes_ - ks);
    uint32_t* o = node->offsets();
    for (size_t i = 0; i < pos; ++i) o[i] = so[i];
    for (size_t i = pos + 1; i <= cnt; ++i) o[i - 1] = so[i] - ks;
    char* out = node->bytes();
    const char* in = n->bytes();
    std::memcpy(out, in, so[pos]);
    std::memcpy(out + so[pos], in + so[pos + 1], so[cnt] - so[pos + 1]);
    node->picked_ = n->picked_;
    node->tmpl_ = n->tmpl_;
    uint64_t* h = node->heads_mut();
    const uint64_t* sh = n->heads();
    std::memcpy(h, sh, pos * sizeof(uint64_t));
    std::memcpy(h + pos, sh + pos + 1, (cnt - pos - 1) * sizeof(uint64_t));
    const V* src = n->values();
    if constexpr (std::is_trivially_copyable_v<V>) {
      V* dst = node->values();
      std::memcpy(static_cast<void*>(dst), src, pos * sizeof(V));
      std::memcpy(static_cast<void*>(dst + pos), src + pos + 1, (cnt - pos - 1) * sizeof(V));
    } else {
      fill_values(node, cnt - 1, [&](void* dst, size_t i) { new (dst) V(src[i < pos ? i : i + 1]); });
    }
    return node;
  }

  // The internal node n with child i replaced by c (same separators). The
  // new node takes over the caller's reference to c.
  static Node* internal_replace(const Node* n, size_t i, const Node* c) {
    const size_t cnt = n->count_;
    Node* node = allocate(false, cnt, n->key_bytes_);
    node->copy_search_data(n);
    std::memcpy(node->bytes(), n->bytes(), n->key_bytes_);
    const Node** kids = node->children();
    std::memcpy(static_cast<void*>(kids), n->children(), cnt * sizeof(Node*));
    kids[i] = c;
    retain_all(kids, cnt, i);
    return node;
  }

 private:
  static constexpr size_t kAlign = alignof(V) > alignof(uint64_t) ? alignof(V) : alignof(uint64_t);
  static constexpr size_t round_up(size_t x, size_t a) { return (x + a - 1) / a * a; }

  // Heads start right after the header, which fits one cache line.
  static constexpr size_t heads_pos() { return round_up(sizeof(Node), alignof(uint64_t)); }

  struct Layout {
    size_t offsets, slots, bytes, total;
  };
  static Layout layout(bool leaf, size_t count, size_t key_bytes) {
    Layout l;
    const size_t nkeys = leaf ? count : (count == 0 ? 0 : count - 1);
    l.offsets = heads_pos() + nkeys * sizeof(uint64_t);
    l.slots = round_up(l.offsets + (nkeys + 1) * sizeof(uint32_t), kAlign);
    l.bytes = l.slots + (leaf ? count * sizeof(V) : count * sizeof(Node*));
    // Zero padding after the key bytes lets a window be read from any key
    // with one fixed-size copy.
    l.total = l.bytes + key_bytes + kWindow;
    return l;
  }

  Node(bool leaf, size_t count, size_t key_bytes, size_t key_cap, const Layout& l)
      : refs_(1),
        count_(static_cast<uint16_t>(count)),
        leaf_(leaf),
        key_bytes_(static_cast<uint32_t>(key_bytes)),
        key_cap_(static_cast<uint32_t>(key_cap)),
        offsets_pos_(static_cast<uint16_t>(l.offsets)),
        slots_pos_(static_cast<uint16_t>(l.slots)),
        bytes_pos_(static_cast<uint32_t>(l.bytes)) {}

  // A node of count slots and key_bytes of keys, with room for cap slots
  // and key_cap bytes (at least as many).
  static Node* allocate(bool leaf, size_t count, size_t key_bytes, size_t cap, size_t key_cap) {
    static_assert(sizeof(Node) <= 64, "the header should stay within one cache line");
    static_assert(heads_pos() + (kLeafMax + 1) * (sizeof(uint64_t) + sizeof(uint32_t)) + kAlign <= 0xFFFF,
                  "offsets and slots positions fit 16 bits");
    check_arena_size(key_cap);
    Layout l = layout(leaf, cap, key_cap);
    void* p = ::operator new (l.total, std::align_val_t{kAlign});
    Node* node = new (p) Node(leaf, count, key_bytes, key_cap, l);
    std::memset(node->bytes() + key_bytes, 0, key_cap - key_bytes + kWindow);
    return node;
  }
  static Node* allocate(bool leaf, size_t count, size_t key_bytes) {
    return allocate(leaf, count, key_bytes, count, key_bytes);
  }

  // Spare room of a batch-edited node: a few slots and their share of key
  // bytes (at the node's mean key length), at most a full node. A bound on
  // the room keeps the memory of a published version close to an exactly
  // sized one's; running out costs one more move, not a split.
  static constexpr size_t kRoomLeaf = 8;
  static constexpr size_t kRoomInternal = 4;

  // A node shaped like n (same keys, heads and search data; slots not
  // filled) with spare room, key bytes for at least one key of key_len.
  static Node* allocate_like(const Node* n, size_t key_len) {
    const size_t max = n->leaf_ ? kLeafMax : kInternalMax;
    const size_t cnt = n->count_;
    const size_t cap = cnt >= max ? cnt : std::min(max, cnt + (n->leaf_ ? kRoomLeaf : kRoomInternal));
    const size_t nk = n->key_count();
    const size_t mean = nk == 0 ? kWindow : (n->key_bytes_ + nk - 1) / nk;
    const size_t key_cap = n->key_bytes_ + std::max((cap - cnt) * mean, key_len);
    Node* node = allocate(n->leaf_, cnt, n->key_bytes_, cap, key_cap);
    node->copy_search_data(n);
    std::memcpy(node->bytes(), n->bytes(), n->key_bytes_);
    return node;
  }

  // Makes room for key k as key pos and writes it, then brings the heads up
  // to date. count_ already counts the slot of the new key.
  void insert_key(size_t pos, std::string_view k) {
    const size_t nk = key_count() - 1;  // keys before the insert
    uint32_t* o = offsets();
    char* b = bytes();
    uint64_t* h = heads_mut();
    const uint32_t ks = static_cast<uint32_t>(k.size());
    const uint32_t at = o[pos];
    std::memmove(b + at + ks, b + at, key_bytes_ - at);
    if (ks != 0) std::memcpy(b + at, k.data(), ks);
    for (size_t x = nk + 1; x > pos; --x) o[x] = o[x - 1] + ks;
    std::memmove(h + pos + 1, h + pos, (nk - pos) * sizeof(uint64_t));
    key_bytes_ += ks;
    // The arena is followed by at least kWindow readable bytes, so reading a
    // window from the new key stays in bounds.
    const uint32_t picked = first_positions(picked_ | arena_key_diff(b + at, ks, tmpl_));
    if (picked != picked_ || nk == 0) {
      compute_heads();
      return;
    }
    h[pos] = HeadPicker(picked_).head(b + at, ks);
  }

  // Removes key pos of the nk keys. Heads stay valid for the remaining keys.
  void remove_key(size_t pos, size_t nk) {
    uint32_t* o = offsets();
    char* b = bytes();
    uint64_t* h = heads_mut();
    const uint32_t ks = o[pos + 1] - o[pos];
    std::memmove(b + o[pos], b + o[pos + 1], key_bytes_ - o[pos + 1]);
    for (size_t x = pos + 1; x <= nk; ++x) o[x - 1] = o[x] - ks;
    std::memmove(h + pos, h + pos + 1, (nk - pos - 1) * sizeof(uint64_t));
    key_bytes_ -= ks;
  }

  static void free_storage(Node* node) {
    size_t total = node->allocation_bytes();
    node->~Node();
    ::operator delete (static_cast<void*>(node), total, std::align_val_t{kAlign});
  }

  static void destroy(Node* node) {
    if (node->leaf_) {
      destroy_values(node->values(), 0, node->count_);
    } else {
      const Node** kids = node->children();
      for (size_t i = 0; i < node->count_; ++i) kids[i]->release();
    }
    free_storage(node);
  }

  static void destroy_values(V* vals, size_t from, size_t to) {
    if constexpr (!std::is_trivially_destructible_v<V>)
      for (size_t i = from; i < to; ++i) vals[i].~V();
  }

  // Retains kids[0, n) except kids[skip]. The child headers are usually
  // cold; prefetching them all first overlaps their misses, where the atomic
  // increments alone would take them one at a time.
  static void retain_all(const Node** kids, size_t n, size_t skip) {
    for (size_t i = 0; i < n; ++i) __builtin_prefetch(kids[i], 1);
    for (size_t i = 0; i < n; ++i)
      if (i != skip) kids[i]->retain();
  }

  // Constructs the n values of a fresh leaf with init(void* dst, i); on an
  // exception destroys those built and frees the node.
  template <class Init>
  static void fill_values(Node* node, size_t n, Init init) {
    V* vals = node->values();
    size_t built = 0;
    try {
      for (; built < n; ++built) init(static_cast<void*>(vals + built), built);
    } catch (...) {
      destroy_values(vals, 0, built);
      free_storage(node);
      throw;
    }
  }

  template <class KeyAt>
  void fill_keys(size_t nkeys, KeyAt key_at) {
    uint32_t* off = offsets();
    char* out = bytes();
    size_t pos = 0;
    for (size_t i = 0; i < nkeys; ++i) {
      std::string_view k = key_at(i);
      off[i] = static_cast<uint32_t>(pos);
      if (!k.empty()) std::memcpy(out + pos, k.data(), k.size());
      pos += k.size();
    }
    off[nkeys] = static_cast<uint32_t>(pos);
  }

  // Keys of this fresh node: n's keys [s0, s1), then k when with_new, then
  // n's keys [s1, s2). Heads come from n's when the picked positions stay.
  void splice_keys(const Node* n, size_t s0, size_t s1, size_t s2, bool with_new, std::string_view k) {
    const uint32_t* so = n->offsets();
    const char* in = n->bytes();
    uint32_t* o = offsets();
    char* out = bytes();
    const uint32_t base = so[s0];
    size_t j = 0;
    for (size_t x = s0; x < s1; ++x) o[j++] = so[x] - base;
    const uint32_t len1 = so[s1] - base;
    std::memcpy(out, in + base, len1);
    const uint32_t ks = with_new ? static_cast<uint32_t>(k.size()) : 0;
    if (with_new) {
      o[j++] = len1;
      if (ks != 0) std::memcpy(out + len1, k.data(), ks);
    }
    const uint32_t shift = len1 + ks - so[s1];  // modular: so[x] + shift >= 0 for x >= s1
    for (size_t x = s1; x <= s2; ++x) o[j++] = so[x] + shift;
    std::memcpy(out + len1 + ks, in + so[s1], so[s2] - so[s1]);
    uint32_t picked = n->picked_;
    if (with_new) picked = first_positions(picked | arena_key_diff(out + len1, ks, n->tmpl_));
    if (picked != n->picked_ || n->key_count() == 0 || key_count() == 0) {
      compute_heads();
      return;
    }
    picked_ = picked;
    tmpl_ = n->tmpl_;
    uint64_t* h = heads_mut();
    const uint64_t* sh = n->heads();
    std::memcpy(h, sh + s0, (s1 - s0) * sizeof(uint64_t));
    if (with_new) h[s1 - s0] = HeadPicker(picked).head(out + len1, ks);
    std::memcpy(h + (s1 - s0) + with_new, sh + s1, (s2 - s1) * sizeof(uint64_t));
  }

  // Picks head positions from the keys in the arena and writes every head.
  void compute_heads() {
    const size_t nk = key_count();
    const uint32_t* off = offsets();
    const char* b = bytes();
    if (nk == 0) {
      picked_ = 0;
      tmpl_.load(std::string_view());
      return;
    }
    tmpl_.load_padded(b, off[1] - off[0]);
    uint32_t varying = 0;
    for (size_t i = 1; i < nk; ++i) varying |= arena_key_diff(b + off[i], off[i + 1] - off[i], tmpl_);
    picked_ = first_positions(varying);
    const HeadPicker pick(picked_);
    uint64_t* h = heads_mut();
    for (size_t i = 0; i < nk; ++i) h[i] = pick.head(b + off[i], off[i + 1] - off[i]);
  }

  // Heads, picked positions, template and offsets of a node with the same keys.
  void copy_search_data(const Node* n) {
    picked_ = n->picked_;
    tmpl_ = n->tmpl_;
    const size_t nk = key_count();
    std::memcpy(heads_mut(), n->heads(), nk * sizeof(uint64_t));
    std::memcpy(offsets(), n->offsets(), (nk + 1) * sizeof(uint32_t));
  }

  char* base() const { return reinterpret_cast<char*>(const_cast<Node*>(this)); }
  uint64_t* heads_mut() { return reinterpret_cast<uint64_t*>(base() + heads_pos()); }
  V* values() const { return std::launder(reinterpret_cast<V*>(base() + slots_pos_)); }
  const Node** children() const { return reinterpret_cast<const Node**>(base() + slots_pos_); }
  uint32_t* offsets() const { return reinterpret_cast<uint32_t*>(base() + offsets_pos_); }
  char* bytes() const { return base() + bytes_pos_; }

  mutable std::atomic<uint32_t> refs_;
  uint16_t count_;
  bool leaf_;
  uint32_t key_bytes_;
  uint32_t key_cap_;  // room for key bytes (key_bytes_ unless batch-edited)
  // Positions of the parts after the heads, fixed at construction so that
  // key access in a search is two loads. Offsets and slots lie within a few
  // hundred bytes of the header.
  uint16_t offsets_pos_;
  uint16_t slots_pos_;
  uint32_t bytes_pos_;
  uint32_t picked_ = 0;  // head positions (bit p: byte p of the window)
  Window tmpl_;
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
  // Gives up the reference to the caller (who must release it or hand it on).
  const Node<V>* detach() { return std::exchange(p_, nullptr); }

 private:
  const Node<V>* p_ = nullptr;
};

}  // namespace tolvek_db::pmap_detail
