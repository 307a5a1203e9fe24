// The names of a database value's index types, for headers that mention
// them without using them (db/database.h): the map type, the four maps of a
// view, and a scan of one of them. Include db/indexes.h to use them.
#pragma once

#include <array>

#include "core/datom.h"

namespace tolvek_db {

struct ByteKeys;
template <class V, class Keys>
class PMap;

using IndexMap = PMap<tolvek_core::DatomRef, ByteKeys>;
// Indexed by the index number: EAVT, AEVT, AVET, VAET.
using Indexes = std::array<IndexMap, 4>;
struct IndexScan;

}  // namespace tolvek_db
