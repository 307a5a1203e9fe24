// DatomLog: a database value's log, every datom it holds in the order it
// was recorded (snapshot datoms first, then each applied transaction's).
//
// A persistent vector of shared datoms: copies share it, and appending
// returns a new log sharing the old one's chunks. Immutable; read and copy
// from any thread.
#pragma once

#include "core/datom.h"
#include "db/pvector.h"

namespace tolvek_db {

using DatomLog = PVector<tolvek_core::DatomRef>;

}  // namespace tolvek_db
