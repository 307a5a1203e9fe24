// The EDN names the query engine uses unqualified. The value type and its
// conversion to and from stored values live in their own module (edn/),
// which the wire codec and the transaction forms share without the engine.
#pragma once

#include "edn/boundary.h"
#include "edn/edn.h"

namespace tolvek_query {

using tolvek_edn::Edn;
using tolvek_edn::EdnPair;
using tolvek_edn::kMaxNestingDepth;
namespace boundary = tolvek_edn::boundary;

}  // namespace tolvek_query
