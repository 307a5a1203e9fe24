// Flight: one in-flight load of a blob, shared by every request for that
// id that missed both tiers meanwhile.
//
// Whoever holds the one permit may load; the loader records a successful
// outcome (bytes or "no such blob") so the requests queued behind it are
// answered without another load. A failed or abandoned load leaves the
// outcome empty, and the next request in line loads itself. The permit is
// first-come first-served and never closed; it is the runtime's awaitable
// semaphore.
//
// Ownership: shared by the requests waiting on it; the cache's flight map
// holds only a weak reference, so a flight dies with its last request.
// Thread-safety: `outcome` is guarded by `mu`; the semaphore is safe to
// share.
#pragma once

#include <mutex>
#include <optional>
#include <variant>

#include "core/shared_bytes.h"
#include "runtime/async_semaphore.h"

namespace tolvek_store {

struct FlightLoaded {
  tolvek_core::SharedBytes bytes;  // verified against the flight's id
};
struct FlightMissing {};
using FlightOutcome = std::variant<FlightLoaded, FlightMissing>;

struct Flight {
  tolvek_runtime::Semaphore permit{1};
  std::mutex mu;
  std::optional<FlightOutcome> outcome;  // guarded by mu

  void set(FlightOutcome value) {
    std::lock_guard lock(mu);
    outcome = std::move(value);
  }
  std::optional<FlightOutcome> get() {
    std::lock_guard lock(mu);
    return outcome;
  }
};

}  // namespace tolvek_store
