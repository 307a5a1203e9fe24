// WallClock: calendar time, as distinct from the monotonic Clock.
//
// Only names and records that must be unique or meaningful across runs
// read it (a quarantined cache index is named by it); nothing waits on it.
// `WallClock::real()` is the system clock; ManualWallClock stands still
// until a test sets or advances it.
//
// Thread-safety: implementations are safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tolvek_runtime {

using WallTime = std::chrono::system_clock::time_point;

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual WallTime now() const = 0;

  // Nanoseconds since the Unix epoch, 0 for any time before it.
  std::uint64_t unix_nanos() const;

  // The process-wide system clock.
  static std::shared_ptr<const WallClock> real();
};

class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(WallTime start = WallTime()) : now_(start.time_since_epoch().count()) {}

  WallTime now() const override { return WallTime(WallTime::duration(now_.load())); }
  void set(WallTime at) { now_.store(at.time_since_epoch().count()); }
  void advance(WallTime::duration d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<WallTime::rep> now_;
};

}  // namespace tolvek_runtime
