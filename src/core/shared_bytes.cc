/*
 * Allocates, fills and frees the single block that holds a Rep header with the payload bytes
 * directly behind it.
 */
#include "core/shared_bytes.h"

#include <cstring>
#include <new>

namespace tolvek_core {

SharedBytes::Rep* SharedBytes::allocate(size_t size) {
  void* mem = ::operator new (sizeof(Rep) + size, std::align_val_t{alignof(Rep)});
  // The count starts at 1 for the SharedBytes being built.
  return new (mem) Rep{{1}, size};
}

void SharedBytes::release() noexcept {
  // fetch_sub returns the old count, so 1 means the last owner; acq_rel makes the other owners'
  // accesses happen before the delete.
  if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    ::operator delete (rep_, std::align_val_t{alignof(Rep)});
  }
  rep_ = nullptr;
}

SharedBytes SharedBytes::copy_of(std::span<const uint8_t> bytes) {
  // build() skips the fill for size 0, so memcpy gets no null pointer.
  return build(bytes.size(), [&](uint8_t* dst) { std::memcpy(dst, bytes.data(), bytes.size()); });
}

SharedBytes SharedBytes::copy_of(std::string_view text) {
  return build(text.size(), [&](uint8_t* dst) { std::memcpy(dst, text.data(), text.size()); });
}

}  // namespace tolvek_core
