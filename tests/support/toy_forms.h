// The toy transactor's reading of transaction forms: turns a vector of
// forms into the datoms of one transaction against a database value.
//
// Forms: [:db/add e a v], [:db/retract e a v], and maps {:db/id e, a v, ...}
// (a map without :db/id makes a new entity; a collection value of a
// cardinality-many attribute adds each element). An entity e is a string
// tempid, an entity id (long), an ident keyword, or a lookup ref [a v]. An
// attribute is an ident keyword or an id. Values follow the attribute's type;
// refs take entity designators, keywords are interned into the given
// interner. An added value already present is dropped; adding to a
// cardinality-one attribute retracts the value it replaces; retracting an
// absent value is dropped. New entities take the next id of partition 0 when
// one of their datoms is of a schema attribute (so the database derives
// schema from them), else of partition 2.
//
// Pure apart from the interner and the counters it is given; not
// thread-safe (the toy transactor holds its lock around it).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/datom.h"
#include "core/keyword_interner.h"
#include "core/result.h"
#include "db/database.h"
#include "edn/edn.h"

namespace tolvek_test {

struct EntityCounters {
  uint64_t schema = 1000;  // next counter in partition 0
  uint64_t user = 1;       // next counter in partition 2
};

struct PlannedTx {
  std::vector<tolvek_core::Datom> datoms;  // the :db/txInstant datom first
  std::map<std::string, tolvek_core::EntityId> tempids;
};

// The datoms of transaction t at `instant`, or the reason the forms are
// refused (the counters and interner are then left as they were, apart from
// keywords already interned).
tolvek_core::Result<PlannedTx, std::string> plan_transaction(const tolvek_db::Db& db,
                                                             tolvek_core::KeywordInterner& interner,
                                                             EntityCounters& counters,
                                                             const tolvek_edn::Edn& forms, uint64_t t,
                                                             int64_t instant);

}  // namespace tolvek_test
