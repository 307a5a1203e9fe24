/*
 * Builds Env values from four shared parts and keeps the process-wide default behind one mutex.
 * Reading and replacing that default both take the mutex. The with_* functions alter only their
 * own copy, so an Env already in use keeps its parts.
 */
#include "runtime/env.h"

#include <mutex>

namespace tolvek_runtime {
namespace {

// The process-wide singletons as shared parts that own nothing.
std::shared_ptr<Clock> real_clock() {
  // Aliasing an empty owner gives a non-null pointer with no reference count, so dropping the last
  // copy never deletes the clock.
  return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &Clock::real());
}

std::mutex default_mu;

// Leaked on purpose: parts of the default may be in use while the process exits.
Env& default_slot() {
  // Env::real() takes the tag constructor; a plain Env() here would lock default_mu again and
  // re-enter this initialiser.
  static Env* env = new Env(Env::real());
  return *env;
}

}  // namespace

Env::Env(RealTag)
    : fs_(FileSystem::real()),
      clock_(real_clock()),
      wall_clock_(WallClock::real()),
      events_(EventSink::standard_error()) {}

Env::Env() {
  std::lock_guard lock(default_mu);
  *this = default_slot();
}

Env Env::real() { return Env(RealTag{}); }

void Env::set_process_default(Env env) {
  std::lock_guard lock(default_mu);
  default_slot() = std::move(env);
}

Env Env::with_file_system(std::shared_ptr<const FileSystem> fs) const {
  Env out = *this;
  out.fs_ = fs ? std::move(fs) : FileSystem::real();
  return out;
}

Env Env::with_clock(std::shared_ptr<Clock> clock) const {
  Env out = *this;
  out.clock_ = clock ? std::move(clock) : real_clock();
  return out;
}

Env Env::with_wall_clock(std::shared_ptr<const WallClock> wall_clock) const {
  Env out = *this;
  out.wall_clock_ = wall_clock ? std::move(wall_clock) : WallClock::real();
  return out;
}

Env Env::with_events(std::shared_ptr<EventSink> events) const {
  Env out = *this;
  out.events_ = events ? std::move(events) : EventSink::standard_error();
  return out;
}

}  // namespace tolvek_runtime
