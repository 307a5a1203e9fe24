// Many vectors of one length built at once, for results of many rows (a
// query relation): the vectors' nodes and items share one allocation
// instead of taking two each.
//
// Each vector made here is an ordinary Edn value: copied, compared, printed
// and freed alone like any other. The shared allocation is freed when the
// last of its vectors is; until then every freed vector leaves only its
// node's bytes behind, so keeping one vector of a large batch keeps that
// batch's memory (build single vectors for a value meant to outlive its
// siblings).
//
// Thread-safety: as for Edn; the vectors of one batch may be freed on
// different threads.
#pragma once

#include <cstddef>
#include <vector>

#include "edn/edn.h"

namespace tolvek_edn {

// `count` vectors of `width` items each: vector i holds items
// [i * width, (i + 1) * width), moved in. Requires items.size() ==
// count * width (a programming error otherwise: aborts).
std::vector<Edn> vector_rows(std::vector<Edn> items, size_t count, size_t width);

}  // namespace tolvek_edn
