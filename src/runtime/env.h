// Env: the environment every layer runs on, the operating system and time
// behind one value (after LevelDB's Env).
//
//   file system  runtime/file_system.h  files and directories
//   clock        runtime/clock.h        monotonic time and timers (sleeps,
//                                       deadlines); ManualClock in tests
//   wall clock   runtime/wall_clock.h   calendar time; ManualWallClock
//   events       runtime/event_sink.h   structured warnings
//
// A store, the segment cache or a connection takes an Env when it opens and
// keeps a copy; it reaches the operating system and time only through it,
// never through the process-wide singletons directly. Threads are not part
// of it: every coroutine and blocking job runs on the one process-wide
// asynchronous runtime (runtime/async_runtime.h).
// `Env()` is the process-wide default (`Env::real()` until a host replaces
// it with `set_process_default`, e.g. to route events elsewhere); tests
// build a scripted one from it with the `with_*` functions, e.g.
//
//   auto clock = std::make_shared<ManualClock>();
//   Env env = Env::real().with_clock(clock).with_events(capture);
//
// Ownership: an Env shares its parts (reference counts); copies are cheap
// and share the same parts. The real parts live for the whole process.
// Thread-safety: an Env is immutable once built and may be copied and used
// from any thread; the parts are safe to call concurrently. The process
// default may be read and replaced concurrently; replacing it affects only
// what opens afterwards.
#pragma once

#include <memory>
#include <utility>

#include "runtime/cancel.h"
#include "runtime/clock.h"
#include "runtime/event_sink.h"
#include "runtime/file_system.h"
#include "runtime/wall_clock.h"

namespace tolvek_runtime {

class Env {
 public:
  // A copy of the process-wide default.
  Env();

  // The operating system: FileSystem::real(), Clock::real(),
  // WallClock::real() and EventSink::standard_error().
  static Env real();
  // What `Env()` returns from now on; the real parts to begin with.
  static void set_process_default(Env env);

  // A copy with one part replaced; a null part stands for the real one.
  Env with_file_system(std::shared_ptr<const FileSystem> fs) const;
  Env with_clock(std::shared_ptr<Clock> clock) const;
  Env with_wall_clock(std::shared_ptr<const WallClock> wall_clock) const;
  Env with_events(std::shared_ptr<EventSink> events) const;

  const FileSystem& fs() const { return *fs_; }
  // For work that may outlive the call that started it (a blocking job).
  const std::shared_ptr<const FileSystem>& shared_fs() const { return fs_; }
  Clock& clock() const { return *clock_; }
  const WallClock& wall_clock() const { return *wall_clock_; }
  EventSink& events() const { return *events_; }

 private:
  struct RealTag {};
  explicit Env(RealTag);

  std::shared_ptr<const FileSystem> fs_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<const WallClock> wall_clock_;
  std::shared_ptr<EventSink> events_;
};

}  // namespace tolvek_runtime
