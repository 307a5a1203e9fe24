/*
 * Ties row nodes to a RowBlock that owns their items; each release lowers the block's live count,
 * and the last one frees the block.
 */
#include "edn/rows.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "edn/node.h"

namespace tolvek_edn {

using edn_detail::RowBlock;
using edn_detail::SeqNode;

std::vector<Edn> vector_rows(std::vector<Edn> items, size_t count, size_t width) {
  if (items.size() != count * width) std::abort();
  std::vector<Edn> rows;
  // With no rows, nothing would ever call release_row to free a block, so none is allocated.
  if (count == 0) return rows;
  rows.reserve(count);
  void* mem = ::operator new(sizeof(RowBlock) + count * sizeof(SeqNode));
  auto* block = new (mem) RowBlock(std::move(items), count);
  SeqNode* nodes = block->rows();
  Edn* first = block->items.data();
  for (size_t i = 0; i < count; ++i) {
    SeqNode* node = new (nodes + i) SeqNode(block, first + i * width, width);
    rows.push_back(EdnWalker::adopt(Edn::Kind::Vector, node));
  }
  return rows;
}

namespace edn_detail {

void release_row(SeqNode* row) noexcept {
  RowBlock* block = row->block;
  row->~SeqNode();
  // fetch_sub returns the old count, so 1 marks the last row.
  if (block->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  block->~RowBlock();
  ::operator delete(block);
}

}  // namespace edn_detail
}  // namespace tolvek_edn
