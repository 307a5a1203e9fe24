// The one numbering of a client query result's shape (QueryResult::shape)
// and its conversions, which every backend and reader calls instead of
// casting:
//
//   shape  FindSpec::Kind  peer server wire (QueryResultChunk.shape)
//     0    Rel             1, and any value not listed here
//     1    Coll            2
//     2    Tuple           3
//     3    Scalar          4
//
// The wire numbers are the peer protocol's and never change; the shape
// numbers are this client's own. Neither rides on the values of
// FindSpec::Kind's enumerators. A shape outside 0..3 reads as a relation,
// as an unknown wire number does.
//
// Pure; any thread.
#pragma once

#include <cstdint>

#include "query/parse/ast.h"

namespace tolvek_client {

// The shape a result of find kind `kind` carries.
uint8_t query_shape(tolvek_query::FindSpec::Kind kind);
// The find kind of a result of shape `shape`.
tolvek_query::FindSpec::Kind find_kind_of_shape(uint8_t shape);
// The find kind a peer server's result chunk names in its shape field.
tolvek_query::FindSpec::Kind find_kind_of_wire_shape(int32_t wire);

}  // namespace tolvek_client
