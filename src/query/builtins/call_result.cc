/*
 * Renders a result as text by its kind, using the debug forms of the values inside; the rows of a
 * Rel are joined here with commas.
 */
#include "query/builtins/call_result.h"

namespace tolvek_query {

std::string CallResult::debug() const {
  switch (kind()) {
    case Kind::Test:
      return test() ? "Test(true)" : "Test(false)";
    case Kind::Scalar:
      return "Scalar(" + scalar().debug() + ")";
    case Kind::Coll:
      return "Coll(" + tolvek_core::debug(coll()) + ")";
    case Kind::Rel: {
      std::string out = "Rel([";
      for (size_t i = 0; i < rel().size(); ++i) {
        if (i > 0) out += ", ";
        out += tolvek_core::debug(rel()[i]);
      }
      return out + "])";
    }
  }
  // Not reached for the four kinds, which return above.
  return {};
}

}  // namespace tolvek_query
