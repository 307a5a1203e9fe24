/*
 * Keeps a persistent map from instant to basis t, filled by record one pair at a time and searched
 * by basis_at for the nearest instant not after the one asked for.
 */
#include "db/tx_instants.h"

#include "db/bootstrap.h"

namespace tolvek_db {

using tolvek_core::DatomRef;
using tolvek_core::EntityId;
using tolvek_core::Value;

TxInstants TxInstants::record(int64_t instant, uint64_t t) const {
  // With 5 stored for an instant, recording 3 changes nothing and recording 7 replaces it, so the
  // order of calls does not affect the result.
  if (const uint64_t* known = by_instant_.find(instant); known != nullptr && *known >= t) return *this;
  TxInstants out;
  out.by_instant_ = by_instant_.insert(instant, t);
  return out;
}

uint64_t TxInstants::basis_at(int64_t instant) const {
  auto it = by_instant_.floor(instant);
  return it == by_instant_.end() ? 0 : it.value();
}

TxInstants TxInstants::from_snapshot(std::span<const DatomRef> datoms) {
  TxInstants out;
  for (const DatomRef& d : datoms) {
    if (!d->added || d->a.raw() != builtin::TX_INSTANT || d->v.kind() != Value::Kind::Instant) continue;
    // The counter of e is a basis t only when e is the transaction itself.
    if (d->e != d->tx || d->tx.partition() != EntityId::TX_PARTITION) continue;
    out = out.record(d->v.as_instant(), d->e.counter());
  }
  return out;
}

std::string TxInstants::debug() const {
  std::string out = "TxInstants { by_instant: {";
  bool first = true;
  for (auto [instant, t] : by_instant_) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(instant);
    out += ": ";
    out += std::to_string(t);
  }
  out += "} }";
  return out;
}

}  // namespace tolvek_db
