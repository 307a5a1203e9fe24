// The work budget of one query run, and where the run's work is charged:
// its remaining fuel and its stop flag.
//
// Every unit of work the engine counts (an index entry visited by a pattern
// scan or by a pull of :find, a repeated pass of a top-level rule call) is
// charged here before it is done, so a run that is asked to stop ends at its
// next unit, however long the whole evaluation would have taken.
//
// Ownership: a RunBudget borrows the run's fuel counter and its stop flag;
// both must outlive it. Thread safety: the fuel counter is confined to the
// thread evaluating the run; the stop flag may be set from any thread at any
// time, and the evaluating thread sees it at a later charge.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/result.h"
#include "query/error.h"

namespace tolvek_query {

// Charges one unit: Cancelled once `stop` (may be null) is set,
// FuelExhausted when no fuel is left, else one unit less fuel.
inline QResult<void> charge_unit(uint64_t& fuel, const std::atomic<bool>* stop) {
  // Relaxed: the flag publishes nothing; seeing it one charge late is fine.
  if (stop != nullptr && stop->load(std::memory_order_relaxed))
    return tolvek_core::Err{QueryError::Cancelled()};
  if (fuel == 0) return tolvek_core::Err{QueryError::FuelExhausted()};
  --fuel;
  return {};
}

// What the work a run does outside its executor (the pulls of :find) is
// charged to. A default budget, outside a run, charges nothing and never
// stops.
struct RunBudget {
  uint64_t* fuel = nullptr;
  const std::atomic<bool>* stop = nullptr;

  QResult<void> charge() const {
    if (fuel == nullptr) return {};
    return charge_unit(*fuel, stop);
  }
};

}  // namespace tolvek_query
