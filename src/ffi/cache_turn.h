// CacheTurn: a local connect's turn at its segment cache directory.
//
// A connect that fails or is cancelled closes the cache it opened before its
// body ends (persisting the index, releasing the directory's lock, tens of
// milliseconds). A failed connect's future answers after that; a cancelled
// one's answers at once, while its body is still unwinding, so a connect on
// the same directory made right after it would find the directory owned.
// The local connects of this process therefore take turns at a directory:
// `take_cache_turn` waits while another connect holds the turn on it, then
// takes it, and the body holds it until it ends, when its peer owns the
// cache or the cache is closed. A directory whose cache belongs to a peer
// has no turn held: a second cache on it is refused at once.
//
// Directories are compared by their absolute, lexically normal path: two
// spellings through a symbolic link are two directories here (the
// directory's lock still keeps their caches apart).
//
// Ownership: a CacheTurn is movable; the turn ends when its holder drops it.
// Thread-safety: any thread; the wait holds no thread and ends with its
// coroutine's cancellation (operation_aborted).
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

namespace tolvek_ffi {

class CacheTurn {
 public:
  explicit CacheTurn(std::string directory) : directory_(std::move(directory)) {}
  CacheTurn(CacheTurn&& other) noexcept : directory_(std::exchange(other.directory_, std::nullopt)) {}
  CacheTurn(const CacheTurn&) = delete;
  CacheTurn& operator=(const CacheTurn&) = delete;
  CacheTurn& operator=(CacheTurn&&) = delete;
  ~CacheTurn();

 private:
  std::optional<std::string> directory_;  // none once moved from
};

asio::awaitable<CacheTurn> take_cache_turn(std::string directory);

}  // namespace tolvek_ffi
