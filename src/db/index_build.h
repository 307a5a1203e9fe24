// Building the four index maps of a view from a database value's log.
//
// Current-state views (Current, AsOf, Since) replay the log: the last datom
// of each (entity, attribute, value) decides, an assertion keeping the triple
// (carried by that assertion) and a retraction dropping it; AsOf ignores
// datoms after its t, Since keeps only surviving triples asserted after its
// t. The history view keys every datom by its full key, skipping attributes
// the schema marks no_history.
//
// Builds sort keys in bulk and feed PMap::Builder, so a build costs a sort of
// the log rather than one path copy per datom. Pure functions; the log and
// schema are only read, so builds of different values may run concurrently.
#pragma once

#include "core/datom.h"
#include "core/schema.h"
#include "db/datom_log.h"
#include "db/db_view.h"
#include "db/indexes.h"

namespace tolvek_db {

// The maps of `view` over `log`, with coverage taken from `schema`.
Indexes build_indexes(const DatomLog& log, DbView view, const tolvek_core::Schema& schema);

}  // namespace tolvek_db
