/*
 * Gives keywords numeric ids and maps the ids back, using two pairs of tables. intern extends the
 * interner's own pair, which is read without a lock; intern_local extends a second pair that sits
 * behind a shared pointer and a mutex. Lookups try the own tables first and take the lock only on
 * a miss. Calls to intern, and moves, therefore must not overlap other calls on the same object,
 * whereas the const methods may run together.
 */
#include "core/keyword_interner.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tolvek_core {

namespace {

using ByKeyword = std::unordered_map<Keyword, uint64_t, KeywordHash>;
using ById = std::unordered_map<uint64_t, Keyword>;

// Prints both directions in sorted order, since the iteration order of an unordered_map is
// unspecified and would make the text vary. The vectors point at keywords inside the maps instead
// of copying them, so the maps must not change during the call; for the local tables the caller
// holds the lock.
void append_tables(std::string& out, const ByKeyword& by_keyword, const ById& by_id) {
  std::vector<std::pair<const Keyword*, uint64_t>> kws;
  kws.reserve(by_keyword.size());
  for (const auto& [kw, id] : by_keyword) kws.emplace_back(&kw, id);
  std::sort(kws.begin(), kws.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  out += "by_keyword: {";
  for (size_t i = 0; i < kws.size(); ++i) {
    if (i) out += ", ";
    out += kws[i].first->debug();
    out += ": ";
    out += std::to_string(kws[i].second);
  }
  out += "}, by_id: {";
  std::vector<std::pair<uint64_t, const Keyword*>> ids;
  ids.reserve(by_id.size());
  for (const auto& [id, kw] : by_id) ids.emplace_back(id, &kw);
  std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i].first);
    out += ": ";
    out += ids[i].second->debug();
  }
  out += '}';
}

}  // namespace

KeywordInterner::KeywordInterner() : local_(std::make_shared<LocalKeywords>()) {}

// local_ is copied, not moved, so the source keeps a valid pointer and its locking methods still
// work. Both objects then share one set of local tables.
KeywordInterner::KeywordInterner(KeywordInterner&& other) noexcept
    : by_keyword_(std::move(other.by_keyword_)),
      by_id_(std::move(other.by_id_)),
      next_(other.next_),
      local_(other.local_) {}

KeywordInterner& KeywordInterner::operator=(KeywordInterner&& other) noexcept {
  if (this != &other) {
    by_keyword_ = std::move(other.by_keyword_);
    by_id_ = std::move(other.by_id_);
    next_ = other.next_;
    local_ = other.local_;
  }
  return *this;
}

uint64_t KeywordInterner::intern(const Keyword& kw) {
  if (auto it = by_keyword_.find(kw); it != by_keyword_.end()) return it->second;
  // The local tables are not consulted, so a keyword that already has a local id gets a second one
  // here. Lookups by keyword then return the new id.
  const uint64_t id = next_;
  // Insert into both maps before advancing `next_`; if the second insertion
  // throws, undo the first so the tables never disagree.
  by_id_.insert_or_assign(id, kw);
  try {
    by_keyword_.emplace(kw, id);
  } catch (...) {
    by_id_.erase(id);
    throw;
  }
  next_ = id + 1;
  return id;
}

uint64_t KeywordInterner::intern_local(const Keyword& kw) const {
  if (auto it = by_keyword_.find(kw); it != by_keyword_.end()) return it->second;
  std::lock_guard<std::mutex> lock(local_->mu);
  // Search and insertion happen under the same lock, so two threads that bring the same new
  // keyword get one id.
  if (auto it = local_->by_keyword.find(kw); it != local_->by_keyword.end()) return it->second;
  // An empty table gives LOCAL_BASE, and one with three entries gives LOCAL_BASE + 3.
  const uint64_t id = LOCAL_BASE + local_->by_id.size();
  // All or nothing: the id is derived from the table size, so a half-done
  // insertion would make the next caller reuse an id.
  auto [pos, inserted] = local_->by_keyword.emplace(kw, id);
  try {
    local_->by_id.emplace(id, kw);
  } catch (...) {
    local_->by_keyword.erase(pos);
    throw;
  }
  return id;
}

// Only looks up: an unknown keyword gives nullopt and is not assigned an id.
std::optional<uint64_t> KeywordInterner::get(const Keyword& kw) const {
  if (auto it = by_keyword_.find(kw); it != by_keyword_.end()) return it->second;
  std::lock_guard<std::mutex> lock(local_->mu);
  if (auto it = local_->by_keyword.find(kw); it != local_->by_keyword.end()) return it->second;
  return std::nullopt;
}

std::optional<Keyword> KeywordInterner::resolve(uint64_t id) const {
  if (auto it = by_id_.find(id); it != by_id_.end()) return it->second;
  std::lock_guard<std::mutex> lock(local_->mu);
  // The keyword is copied into the result before the lock is released, so the caller holds no
  // reference into a table that other threads may extend.
  if (auto it = local_->by_id.find(id); it != local_->by_id.end()) return it->second;
  return std::nullopt;
}

size_t KeywordInterner::local_size() const {
  std::lock_guard<std::mutex> lock(local_->mu);
  return local_->by_id.size();
}

std::string KeywordInterner::debug() const {
  std::string out = "KeywordInterner { ";
  append_tables(out, by_keyword_, by_id_);
  out += ", next: ";
  out += std::to_string(next_);
  out += ", local: Mutex { data: LocalKeywords { ";
  {
    // The lock covers only the printing of the shared tables.
    std::lock_guard<std::mutex> lock(local_->mu);
    append_tables(out, local_->by_keyword, local_->by_id);
  }
  // The poisoned flag is fixed text; std::mutex has no such state.
  out += " }, poisoned: false, .. } }";
  return out;
}

}  // namespace tolvek_core
