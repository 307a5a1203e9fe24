// PVector<T>: a persistent vector that grows at the end (an append-only log).
//
// push_back and append return a new version and leave the old one unchanged;
// the two share every full chunk. Elements live in chunks of 32; full chunks
// sit in a trie of 32-way branches, the last, partly filled chunk (the tail)
// beside it. A push copies the tail (at most 31 elements) and, once per 32
// pushes, one trie path. Two versions derived from the same base never share
// a tail that either writes, so each sees only its own appended elements.
//
// Costs: size O(1); index access O(log32 n); push_back O(32); append of k
// elements O(k + k/32 * log32 n); iteration O(1) per element.
//
// Ownership: a PVector is a handle holding references to its trie root and
// tail; copying it is two reference-count increments. Elements are shared
// between versions, so T must be copyable; keep it small (a shared pointer).
// Iterators borrow their PVector: it must outlive them.
//
// Thread safety: versions are immutable; any number of threads may read,
// copy and derive from the same PVector at once and drop versions anywhere
// (reference counts are atomic). Assigning to one PVector object while
// another thread reads that object needs external synchronization.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>

namespace tolvek_db {

template <class T>
class PVector {
  static constexpr size_t kBits = 5;
  static constexpr size_t kWidth = size_t{1} << kBits;
  static constexpr size_t kMask = kWidth - 1;

  // A chunk of up to 32 elements, or a branch of up to 32 subtrees.
  struct NodeBase {
    mutable std::atomic<uint32_t> refs{1};
    uint32_t count = 0;  // constructed elements, or children
    const bool branch;
    explicit NodeBase(bool b) : branch(b) {}
    void retain() const { refs.fetch_add(1, std::memory_order_relaxed); }
    void release() const;
  };
  struct Chunk : NodeBase {
    Chunk() : NodeBase(false) {}
    ~Chunk() {
      for (uint32_t i = 0; i < this->count; ++i) at(i).~T();
    }
    T& at(size_t i) { return *std::launder(reinterpret_cast<T*>(storage + i * sizeof(T))); }
    const T& at(size_t i) const { return *std::launder(reinterpret_cast<const T*>(storage + i * sizeof(T))); }
    template <class... A>
    void emplace(A&&... a) {
      new (storage + this->count * sizeof(T)) T(std::forward<A>(a)...);
      ++this->count;
    }
    alignas(T) unsigned char storage[kWidth * sizeof(T)];
  };
  struct Branch : NodeBase {
    Branch() : NodeBase(true) {}
    ~Branch() {
      for (uint32_t i = 0; i < this->count; ++i) kids[i]->release();
    }
    const NodeBase* kids[kWidth];
  };

  // Owning reference to a node.
  class Ref {
   public:
    Ref() = default;
    static Ref adopt(const NodeBase* n) {
      Ref r;
      r.p_ = n;
      return r;
    }
    Ref(const Ref& o) : p_(o.p_) {
      if (p_ != nullptr) p_->retain();
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
      std::swap(p_, o.p_);
      return *this;
    }
    ~Ref() {
      if (p_ != nullptr) p_->release();
    }
    const NodeBase* get() const { return p_; }

   private:
    const NodeBase* p_ = nullptr;
  };

 public:
  class Iterator;

  PVector() = default;
  PVector(const PVector&) = default;
  PVector& operator=(const PVector&) = default;
  // A moved-from vector is empty.
  PVector(PVector&& o) noexcept
      : root_(std::move(o.root_)),
        tail_(std::move(o.tail_)),
        size_(std::exchange(o.size_, 0)),
        shift_(std::exchange(o.shift_, 0)) {}
  PVector& operator=(PVector&& o) noexcept {
    root_ = std::move(o.root_);
    tail_ = std::move(o.tail_);
    size_ = std::exchange(o.size_, 0);
    shift_ = std::exchange(o.shift_, 0);
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Element i; i must be below size().
  const T& operator[](size_t i) const { return chunk_for(i)->at(i & kMask); }
  // Element i, or null when i is out of range.
  const T* get(size_t i) const { return i < size_ ? &(*this)[i] : nullptr; }
  const T& back() const { return (*this)[size_ - 1]; }

  // The vector with value appended.
  PVector push_back(T value) const {
    PVector out = *this;
    Chunk* tail = out.fresh_tail();
    tail->emplace(std::move(value));
    ++out.size_;
    return out;
  }

  // The vector with [first, last) appended, in order.
  template <class It>
  PVector append(It first, It last) const {
    PVector out = *this;
    if (first == last) return out;
    Chunk* tail = out.fresh_tail();
    for (; first != last; ++first) {
      if (tail->count == kWidth) tail = out.fresh_tail();
      tail->emplace(*first);
      ++out.size_;
    }
    return out;
  }

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }

 private:
  size_t tail_offset() const { return size_ - (tail_.get() == nullptr ? 0 : tail_.get()->count); }

  const Chunk* chunk_for(size_t i) const {
    if (i >= tail_offset()) return static_cast<const Chunk*>(tail_.get());
    const NodeBase* n = root_.get();
    const size_t c = i >> kBits;  // chunk number
    for (size_t s = shift_; s > 0; s -= kBits)
      n = static_cast<const Branch*>(n)->kids[(c >> (s - kBits)) & kMask];
    return static_cast<const Chunk*>(n);
  }

  // Replaces tail_ by a new chunk holding the old tail's elements with room
  // for more, moving a full tail into the trie first. The new chunk is this
  // handle's alone until it is returned, so the caller may fill it in place;
  // a tail that other versions can see is never written, which is what keeps
  // two successors of one base apart.
  Chunk* fresh_tail() {
    const Chunk* old = static_cast<const Chunk*>(tail_.get());
    if (old != nullptr && old->count == kWidth) {
      push_chunk(tail_);
      old = nullptr;
    }
    Chunk* fresh = new Chunk();
    Ref keep = Ref::adopt(fresh);
    if (old != nullptr)
      for (uint32_t i = 0; i < old->count; ++i) fresh->emplace(old->at(i));
    tail_ = std::move(keep);
    return fresh;
  }

  // Adds a full chunk after the chunks of the trie (path copying).
  void push_chunk(const Ref& chunk) {
    const size_t chunks = tail_offset() >> kBits;
    if (chunks == 0) {
      root_ = chunk;
      shift_ = 0;
      return;
    }
    if (chunks == (size_t{1} << shift_)) {  // trie full: grow a level
      Branch* top = new Branch();
      Ref keep = Ref::adopt(top);
      root_.get()->retain();
      top->kids[top->count++] = root_.get();
      top->kids[top->count++] = path_to(shift_, chunk);
      root_ = std::move(keep);
      shift_ += kBits;
      return;
    }
    root_ = Ref::adopt(with_chunk(static_cast<const Branch*>(root_.get()), shift_, chunks, chunk));
  }

  // A chain of branches from level `shift` down to chunk; returns one reference.
  static const NodeBase* path_to(size_t shift, const Ref& chunk) {
    chunk.get()->retain();
    const NodeBase* n = chunk.get();
    for (size_t s = 0; s < shift; s += kBits) {
      Branch* b = new Branch();
      b->kids[b->count++] = n;
      n = b;
    }
    return n;
  }

  // Copy of branch b (at level shift) with chunk number c added; one reference.
  static const NodeBase* with_chunk(const Branch* b, size_t shift, size_t c, const Ref& chunk) {
    const size_t idx = (c >> (shift - kBits)) & kMask;
    Branch* copy = new Branch();
    for (uint32_t i = 0; i < b->count; ++i) {
      if (i == idx) continue;
      b->kids[i]->retain();
    }
    for (uint32_t i = 0; i < b->count; ++i) copy->kids[i] = b->kids[i];
    copy->count = b->count;
    if (idx < b->count) {
      // The child exists and has room; it is only reachable at shift > kBits.
      copy->kids[idx] = with_chunk(static_cast<const Branch*>(b->kids[idx]), shift - kBits, c, chunk);
    } else {
      copy->kids[copy->count++] = path_to(shift - kBits, chunk);
    }
    return copy;
  }

  Ref root_;  // trie of full chunks; a chunk itself when shift_ is 0
  Ref tail_;
  size_t size_ = 0;
  size_t shift_ = 0;
};

template <class T>
void PVector<T>::NodeBase::release() const {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (branch)
    delete static_cast<const Branch*>(this);
  else
    delete static_cast<const Chunk*>(this);
}

// Forward iteration in index order; reads each chunk's elements in a row.
template <class T>
class PVector<T>::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = const T&;

  Iterator() = default;
  const T& operator*() const { return chunk_->at(i_ & kMask); }
  const T* operator->() const { return &**this; }
  Iterator& operator++() {
    if (++i_ < v_->size_ && (i_ & kMask) == 0) chunk_ = v_->chunk_for(i_);
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const Iterator& o) const { return i_ == o.i_; }

 private:
  friend class PVector;
  Iterator(const PVector* v, size_t i) : v_(v), i_(i) {
    if (i < v->size_) chunk_ = v->chunk_for(i);
  }
  const PVector* v_ = nullptr;
  const Chunk* chunk_ = nullptr;
  size_t i_ = 0;
};

}  // namespace tolvek_db
