#include "db/sorted_keys.h"

#include <algorithm>

#include "db/pmap_keys.h"

namespace tolvek_db {

void SortedKeys::sort() {
  const std::string_view arena = arena_;
  auto less = [arena](const Rec& a, const Rec& b) {
    if (a.k0 != b.k0) return a.k0 < b.k0;
    if (a.k1 != b.k1) return a.k1 < b.k1;
    // Equal padded prefixes: the full keys decide (shorter prefix first).
    int c = compare_bytes(arena.substr(a.off, a.len), arena.substr(b.off, b.len));
    if (c != 0) return c < 0;
    return a.item < b.item;
  };
  if (!std::is_sorted(recs_.begin(), recs_.end(), less)) std::sort(recs_.begin(), recs_.end(), less);
}

}  // namespace tolvek_db
