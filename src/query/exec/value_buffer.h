// ValueBuffer: the growable array of Values behind a row set.
//
// A scan appends rows one by one into a buffer that ends up holding
// hundreds of thousands of values; growing a std::vector moves each value
// and destroys the old one, every time the room doubles. A Value holds its
// payload inline and its shared bytes through one pointer to a separate
// allocation, never a pointer into itself, so its bytes can move as they
// are: this buffer grows with realloc, which for a large block remaps the
// pages instead of copying them.
//
// Plain value type like std::vector<Value> (copying copies the values,
// which shares their bytes); no thread-safety of its own.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

#include "core/value.h"

namespace tolvek_query {

class ValueBuffer {
 public:
  using Value = tolvek_core::Value;
  static_assert(alignof(Value) <= alignof(std::max_align_t), "realloc keeps only malloc's alignment");

  ValueBuffer() = default;
  ValueBuffer(const ValueBuffer& other) { append(other.begin(), other.end()); }
  ValueBuffer(ValueBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ValueBuffer& operator=(const ValueBuffer& other) {
    if (this != &other) {
      ValueBuffer copy(other);
      swap(copy);
    }
    return *this;
  }
  ValueBuffer& operator=(ValueBuffer&& other) noexcept {
    ValueBuffer taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~ValueBuffer() {
    destroy(0, size_);
    std::free(data_);
  }

  void swap(ValueBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  Value* data() { return data_; }
  const Value* data() const { return data_; }
  Value* begin() { return data_; }
  Value* end() { return data_ + size_; }
  const Value* begin() const { return data_; }
  const Value* end() const { return data_ + size_; }
  Value& operator[](size_t i) { return data_[i]; }
  const Value& operator[](size_t i) const { return data_[i]; }

  // Room for n values in all; never shrinks.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    void* grown = std::realloc(static_cast<void*>(data_), n * sizeof(Value));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<Value*>(grown);
    capacity_ = n;
  }
  // n values: new ones are default Values, values beyond n are destroyed.
  void resize(size_t n) {
    if (n < size_) {
      destroy(n, size_);
    } else if (n > size_) {
      if (n > capacity_) grow_for(n);
      for (size_t i = size_; i < n; ++i) new (data_ + i) Value();
    }
    size_ = n;
  }
  // Destroys every value and keeps the room.
  void clear() { resize(0); }
  void push_back(const Value& v) {
    if (size_ == capacity_) grow_for(size_ + 1);
    new (data_ + size_) Value(v);
    ++size_;
  }
  void push_back(Value&& v) {
    if (size_ == capacity_) grow_for(size_ + 1);
    new (data_ + size_) Value(std::move(v));
    ++size_;
  }
  // Appends copies of [first, last), which must not lie in this buffer.
  void append(const Value* first, const Value* last) {
    const auto n = static_cast<size_t>(last - first);
    if (size_ + n > capacity_) grow_for(size_ + n);
    for (size_t i = 0; i < n; ++i) new (data_ + size_ + i) Value(first[i]);
    size_ += n;
  }

 private:
  // At least doubles, so appending one by one stays linear.
  void grow_for(size_t n) { reserve(std::max(n, capacity_ * 2)); }
  void destroy(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) data_[i].~Value();
  }

  Value* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tolvek_query
