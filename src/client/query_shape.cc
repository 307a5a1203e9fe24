/*
 * Maps find kinds to shape numbers and back, and wire numbers to find kinds, by explicit switches.
 */
#include "client/query_shape.h"

#include "peer/server.h"

namespace tolvek_client {

using Kind = tolvek_query::FindSpec::Kind;

uint8_t query_shape(Kind kind) {
  switch (kind) {
    case Kind::Rel:
      return 0;
    case Kind::Coll:
      return 1;
    case Kind::Tuple:
      return 2;
    case Kind::Scalar:
      return 3;
  }
  // Reached only by a value outside the enumerators.
  return 0;
}

Kind find_kind_of_shape(uint8_t shape) {
  switch (shape) {
    case 1:
      return Kind::Coll;
    case 2:
      return Kind::Tuple;
    case 3:
      return Kind::Scalar;
    default:
      return Kind::Rel;
  }
}

// Wire numbers must not go through find_kind_of_shape: 2 is a collection here but a tuple there.
Kind find_kind_of_wire_shape(int32_t wire) {
  switch (wire) {
    case tolvek_peer::server::kShapeCollection:
      return Kind::Coll;
    case tolvek_peer::server::kShapeTuple:
      return Kind::Tuple;
    case tolvek_peer::server::kShapeScalar:
      return Kind::Scalar;
    case tolvek_peer::server::kShapeRelation:
    default:
      return Kind::Rel;
  }
}

}  // namespace tolvek_client
