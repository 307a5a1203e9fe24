#include "ffi/cache_turn.h"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "runtime/async_watch.h"
#include "runtime/watch.h"

namespace tolvek_ffi {
namespace {

using Held = std::set<std::string>;

// The directories whose turn is held. Never destroyed: a turn may end while
// the process exits.
tolvek_runtime::WatchSender<Held>& held() {
  static auto* cell = new tolvek_runtime::WatchSender<Held>(tolvek_runtime::make_watch(Held{}).first);
  return *cell;
}

std::string key_of(const std::string& directory) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(directory, error);
  if (error) return std::filesystem::path(directory).lexically_normal().string();
  return absolute.lexically_normal().string();
}

}  // namespace

CacheTurn::~CacheTurn() {
  if (!directory_) return;
  held().send_modify([this](Held& directories) { directories.erase(*directory_); });
}

asio::awaitable<CacheTurn> take_cache_turn(std::string directory) {
  const std::string key = key_of(directory);
  tolvek_runtime::WatchReceiver<Held> receiver = held().subscribe();
  auto is_free = [&key](const Held& directories) { return !directories.contains(key); };
  while (true) {
    // Err(kClosed) cannot come: the cell's sender is never dropped.
    (void)co_await tolvek_runtime::async_wait_for(receiver, is_free);
    // Another connect may have taken it since the wait ended.
    bool taken = false;
    held().send_modify([&](Held& directories) { taken = directories.insert(key).second; });
    if (taken) co_return CacheTurn(key);
  }
}

}  // namespace tolvek_ffi
