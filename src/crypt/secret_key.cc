/*
 * Keeps key bytes in one heap buffer whose pointer passes from key to key on a move. Destruction
 * and move assignment both go through release(), which zeroes the buffer, shows it to the hook if
 * one is set, and then frees it.
 */
#include "crypt/secret_key.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tolvek_crypt {
namespace {
std::atomic<testing::KeyWipeHook> g_wipe_hook{nullptr};
}  // namespace

tolvek_core::Result<SecretKey, CryptError> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return tolvek_core::Err{CryptError(CryptError::Kind::KeyLength)};
  auto* buf = new std::uint8_t[kSize];
  std::memcpy(buf, bytes.data(), kSize);
  return SecretKey(buf);
}

// Nulling the source leaves one owner: its destructor then finds null in release() and does not
// free the buffer again.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = nullptr; }

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    // The key held so far must be wiped before its pointer is overwritten; the check above keeps a
    // self-move from wiping the live key.
    release();
    bytes_ = other.bytes_;
    other.bytes_ = nullptr;
  }
  return *this;
}

SecretKey::~SecretKey() { release(); }

void SecretKey::release() noexcept {
  if (bytes_ == nullptr) return;
  // explicit_bzero is not removed by the optimiser as a dead store.
  explicit_bzero(bytes_, kSize);
  if (auto hook = g_wipe_hook.load(std::memory_order_acquire)) {
    hook(std::span<const std::uint8_t, kSize>(bytes_, kSize));
  }
  delete[] bytes_;
  bytes_ = nullptr;
}

std::span<const std::uint8_t, SecretKey::kSize> SecretKey::bytes() const {
  if (bytes_ == nullptr) std::abort();
  return std::span<const std::uint8_t, kSize>(bytes_, kSize);
}

namespace testing {
void set_key_wipe_hook(KeyWipeHook hook) { g_wipe_hook.store(hook, std::memory_order_release); }
}  // namespace testing

}  // namespace tolvek_crypt
