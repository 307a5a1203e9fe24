/*
 * Prints views and maps those equivalent to the current state onto Current, so that they compare
 * equal.
 */
#include "db/db_view.h"

namespace tolvek_db {

std::string DbView::debug() const {
  switch (kind_) {
    case Kind::Current:
      return "Current";
    case Kind::AsOf:
      return "AsOf(" + std::to_string(t_) + ")";
    case Kind::Since:
      return "Since(" + std::to_string(t_) + ")";
    case Kind::History:
      return "History";
  }
  return "Current";
}

DbView effective_view(DbView view, uint64_t basis_t) {
  // With basis 7, AsOf(7) and AsOf(9) both become Current, while AsOf(6) stays as it is.
  if (view.kind() == DbView::Kind::AsOf && view.t() >= basis_t) return DbView::Current();
  if (view.kind() == DbView::Kind::Since && view.t() == 0) return DbView::Current();
  return view;
}

}  // namespace tolvek_db
