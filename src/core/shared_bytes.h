// SharedBytes: an immutable, reference-counted byte buffer.
//
// Text, byte-string and sealed-body payloads of values live in these buffers
// so that copying a value (into several index entries, rows, results) only
// bumps a count. A SharedBytes is one pointer wide; the empty buffer holds no
// allocation. The bytes never change after construction.
//
// Thread safety: copies may be made, read and destroyed concurrently from any
// threads (the count is atomic); one SharedBytes object is not assigned from
// several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace tolvek_core {

class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  SharedBytes(const SharedBytes& other) noexcept : rep_(other.rep_) { retain(); }
  SharedBytes(SharedBytes&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  SharedBytes& operator=(const SharedBytes& other) noexcept {
    SharedBytes copy(other);
    std::swap(rep_, copy.rep_);
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& other) noexcept {
    SharedBytes moved(std::move(other));
    std::swap(rep_, moved.rep_);
    return *this;
  }
  ~SharedBytes() {
    if (rep_) release();
  }

  // A new buffer holding a copy of `bytes`.
  static SharedBytes copy_of(std::span<const uint8_t> bytes);
  static SharedBytes copy_of(std::string_view text);

  // A new buffer of `size` bytes that `fill(uint8_t* dst)` writes exactly
  // once before anyone else sees the buffer.
  template <class Fill>
  static SharedBytes build(size_t size, Fill&& fill) {
    SharedBytes out;
    if (size == 0) return out;
    out.rep_ = allocate(size);
    fill(out.mutable_data());
    return out;
  }

  const uint8_t* data() const noexcept { return rep_ ? reinterpret_cast<const uint8_t*>(rep_ + 1) : nullptr; }
  size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::span<const uint8_t> span() const noexcept { return {data(), size()}; }
  std::string_view view() const noexcept {
    return rep_ ? std::string_view(reinterpret_cast<const char*>(rep_ + 1), rep_->size) : std::string_view();
  }
  // True when both refer to the same allocation (or both are empty).
  bool same_buffer(const SharedBytes& other) const noexcept { return rep_ == other.rep_; }

 private:
  struct alignas(16) Rep {
    std::atomic<uint64_t> refs;
    size_t size;
  };

  static Rep* allocate(size_t size);
  uint8_t* mutable_data() noexcept { return reinterpret_cast<uint8_t*>(rep_ + 1); }
  void retain() noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Rep* rep_ = nullptr;
};

}  // namespace tolvek_core
