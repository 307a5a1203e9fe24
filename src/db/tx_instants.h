// TxInstants: the transaction-instant table of a database value, turning an
// instant into a basis t for as-of and since views.
//
// by_instant maps an instant (milliseconds since the Unix epoch) to the
// largest basis t known to have it. Instants need not grow with t, so a
// lookup goes by instant alone.
//
// Ownership: a persistent map; copies share it and record() returns a new
// table that shares all untouched nodes. Thread safety: immutable; read and
// copy from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/datom.h"
#include "db/pmap.h"

namespace tolvek_db {

class TxInstants {
 public:
  using Map = PMap<uint64_t, Int64Keys>;

  // The table with (instant, t) recorded: an entry holding t or more for the
  // instant stays, otherwise t is stored for it.
  TxInstants record(int64_t instant, uint64_t t) const;

  // The t stored under the greatest instant at or below `instant`; 0 when
  // every known instant is later.
  uint64_t basis_at(int64_t instant) const;

  // The table of a snapshot's current state: each asserted :db/txInstant
  // instant of a transaction entity (partition 1) about itself.
  static TxInstants from_snapshot(std::span<const tolvek_core::DatomRef> datoms);

  const Map& by_instant() const { return by_instant_; }

  // TxInstants { by_instant: {instant: t, ..} }
  std::string debug() const;

 private:
  Map by_instant_;
};

}  // namespace tolvek_db
