// KeywordInterner: maps keywords to the 64-bit ids that keyword values hold,
// and back.
//
// Two tables: the base table, issued from 0 upward by `intern`, and the local
// table, issued from 2^56 upward by `intern_local` for keywords met while
// reading (opened sealed values, decoded payloads). Lookups consult the base
// table first, the local table second.
//
// Ownership: an interner owns its base tables; copying an interner copies
// them. The local table is shared by an interner and every copy of it, so a
// keyword interned locally through any copy is seen by all.
//
// Thread safety: the const operations (`intern_local`, `get`, `resolve`) may
// be called from many threads at once; base lookups take no lock and the
// local table is guarded by its own mutex. `intern` changes the base tables
// and needs exclusive access: to add base keywords to an interner that others
// share, copy it, intern into the copy and publish the copy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/keyword.h"

namespace tolvek_core {

class KeywordInterner {
 public:
  // First id of the local table.
  static constexpr uint64_t LOCAL_BASE = uint64_t{1} << 56;

  // Empty base tables, next id 0, a new empty local table.
  KeywordInterner();
  // Copies the base tables and shares the local table.
  KeywordInterner(const KeywordInterner& other) = default;
  KeywordInterner& operator=(const KeywordInterner& other) = default;
  // Moves the base tables; the source keeps sharing the local table so that
  // it stays usable.
  KeywordInterner(KeywordInterner&& other) noexcept;
  KeywordInterner& operator=(KeywordInterner&& other) noexcept;
  ~KeywordInterner() = default;

  // Base id of `kw`, issuing the next base id if the base table lacks it.
  // Never consults the local table.
  uint64_t intern(const Keyword& kw);

  // Base id of `kw` if the base table holds it; otherwise its local id,
  // issuing 2^56 + (local table size) if the local table lacks it too.
  uint64_t intern_local(const Keyword& kw) const;

  // The base id, else the local id, else none. Never interns.
  std::optional<uint64_t> get(const Keyword& kw) const;

  // A copy of the keyword stored under `id` in the base table, else in the
  // local table, else none.
  std::optional<Keyword> resolve(uint64_t id) const;

  // The id the next newly interned base keyword receives.
  uint64_t next() const { return next_; }
  size_t base_size() const { return by_id_.size(); }
  size_t local_size() const;

  // KeywordInterner { by_keyword: {..}, by_id: {..}, next: N, local: Mutex { data:
  // LocalKeywords { by_keyword: {..}, by_id: {..} }, poisoned: false, .. } },
  // maps listed in key order.
  std::string debug() const;

 private:
  struct LocalKeywords {
    std::mutex mu;
    std::unordered_map<Keyword, uint64_t, KeywordHash> by_keyword;
    std::unordered_map<uint64_t, Keyword> by_id;
  };

  std::unordered_map<Keyword, uint64_t, KeywordHash> by_keyword_;
  std::unordered_map<uint64_t, Keyword> by_id_;
  uint64_t next_ = 0;
  std::shared_ptr<LocalKeywords> local_;
};

}  // namespace tolvek_core
