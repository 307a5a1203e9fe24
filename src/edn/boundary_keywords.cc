#include "edn/boundary_keywords.h"

namespace tolvek_edn::boundary {

uint64_t UnknownKeywords::id_for(const tolvek_core::Keyword& kw) {
  auto it = by_keyword_.find(kw);
  if (it != by_keyword_.end()) return it->second;
  // 2^63 ids lie above kFirstId; a run cannot hold that many keywords.
  const uint64_t id = kFirstId + by_offset_.size();
  by_offset_.push_back(kw);
  by_keyword_.emplace(kw, id);
  return id;
}

const tolvek_core::Keyword* UnknownKeywords::keyword(uint64_t id) const {
  if (id < kFirstId) return nullptr;
  const uint64_t offset = id - kFirstId;
  if (offset >= by_offset_.size()) return nullptr;
  return &by_offset_[offset];
}

}  // namespace tolvek_edn::boundary
