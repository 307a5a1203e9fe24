/*
 * Reads the system's calendar time and converts it to unsigned nanoseconds.
 */
#include "runtime/wall_clock.h"

namespace tolvek_runtime {
namespace {

class SystemWallClock final : public WallClock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::uint64_t WallClock::unix_nanos() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  // A negative count would wrap in the cast: -1 would become 2^64 - 1.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::shared_ptr<const WallClock> WallClock::real() {
  // The heap-held pointer is never destroyed, so static destructors can still call real() during
  // exit.
  static const auto* const instance =
      new std::shared_ptr<const WallClock>(std::make_shared<SystemWallClock>());
  return *instance;
}

}  // namespace tolvek_runtime
