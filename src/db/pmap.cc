#include "db/pmap_node.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace tolvek_db::pmap_detail {

std::string short_separator(std::string_view a, std::string_view b) {
  size_t common = 0;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  while (common < n && a[common] == b[common]) ++common;
  // a < b, so b is longer than the common prefix: either a is a proper prefix
  // of b, or b has the greater byte at `common`. Either way b[0..common] is
  // above a and at most b.
  size_t len = common + 1 <= b.size() ? common + 1 : b.size();
  return std::string(b.substr(0, len));
}

void check_arena_size(size_t bytes) {
  // The offsets array adds at most a few kilobytes on top of the key bytes;
  // keep well clear of the 32-bit limit for the positions in the header too.
  if (bytes > std::numeric_limits<uint32_t>::max() / 2)
    throw std::length_error("persistent map node keys too large");
}

}  // namespace tolvek_db::pmap_detail
