// UnknownKeywords: the keywords of one query run that the database's
// interner does not know, each with an id of its own.
//
// A keyword constant or input that was never interned can equal no stored
// value, yet two different such keywords must stay different from each
// other (so `[(= :x/a :x/b)]` is false and two of them never collapse into
// one row), and a result that carries one must print it back as written.
// The table hands out ids from kFirstId = 2^63 upward, in the order the
// keywords are first met. No interner ever issues such an id: base ids grow
// from 0 and local ids from 2^56, so neither range reaches 2^63 in practice.
// Those ids are meaningful only inside the run that issued them.
//
// Ownership: the query run context owns one table and passes it to every
// conversion of that run; it holds copies of its keywords. Thread safety:
// none; one run uses it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/keyword.h"

namespace tolvek_edn::boundary {

class UnknownKeywords {
 public:
  // The first id the table issues; every id it issues is at least this.
  static constexpr uint64_t kFirstId = uint64_t{1} << 63;

  UnknownKeywords() = default;
  UnknownKeywords(const UnknownKeywords&) = delete;
  UnknownKeywords& operator=(const UnknownKeywords&) = delete;
  UnknownKeywords(UnknownKeywords&&) = default;
  UnknownKeywords& operator=(UnknownKeywords&&) = default;

  // The id of `kw`, issuing kFirstId + size() when the table lacks it.
  uint64_t id_for(const tolvek_core::Keyword& kw);

  // The keyword issued under `id`, or null. Valid until the next id_for.
  const tolvek_core::Keyword* keyword(uint64_t id) const;

  std::size_t size() const { return by_offset_.size(); }

 private:
  std::unordered_map<tolvek_core::Keyword, uint64_t, tolvek_core::KeywordHash> by_keyword_;
  std::vector<tolvek_core::Keyword> by_offset_;  // id - kFirstId -> keyword
};

}  // namespace tolvek_edn::boundary
