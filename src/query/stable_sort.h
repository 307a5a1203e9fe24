// stable_merge_sort: a stable sort that stays sound for any comparator.
//
// std::sort and std::stable_sort require a strict weak order; handing them
// one that is not (the numeric comparison of the built-ins, where a long
// above 2^53 can equal a double that equals a different long) is undefined
// behaviour and may read outside the range. This bottom-up merge sort only
// ever indexes within the runs it merges, so every comparator, however
// inconsistent, yields an in-bounds permutation of the input, and the same
// one on every run. With a strict weak order it is an ordinary stable sort.
//
// `less(a, b)` must not throw. Uses one scratch buffer of the input's size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tolvek_query {

template <class T, class Less>
void stable_merge_sort(std::vector<T>& v, Less less) {
  const size_t n = v.size();
  if (n < 2) return;
  std::vector<T> scratch(n);
  std::vector<T>* from = &v;
  std::vector<T>* to = &scratch;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Take from the right run only when it is strictly less: stability.
        if (less((*from)[j], (*from)[i])) {
          (*to)[k++] = std::move((*from)[j++]);
        } else {
          (*to)[k++] = std::move((*from)[i++]);
        }
      }
      while (i < mid) (*to)[k++] = std::move((*from)[i++]);
      while (j < hi) (*to)[k++] = std::move((*from)[j++]);
    }
    std::swap(from, to);
  }
  if (from != &v) v = std::move(*from);
}

}  // namespace tolvek_query
