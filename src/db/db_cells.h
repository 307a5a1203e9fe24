// The one-time cells in which a database value keeps what it derives from
// its log: the four indexes of its view and the view's statistics (see
// database.h for how values share them). Private to the Db implementation;
// callers read through Db.
#pragma once

#include "db/build_once_cell.h"
#include "db/index_build.h"
#include "db/stats_build.h"

namespace tolvek_db {

class IndexCell : public BuildOnceCell<Indexes> {};
class StatsCell : public BuildOnceCell<ViewStats> {};

}  // namespace tolvek_db
