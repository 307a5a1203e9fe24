// SortedKeys: a batch of index keys to be sorted, each tagged with the
// position of its item, for building index maps from unsorted input in one
// pass (sort, then feed a PMap::Builder) instead of one path copy per datom.
//
// Keys live back to back in one arena; a record holds the key's first 16
// bytes as two big-endian integers so that most comparisons (entity and
// attribute words) never touch the arena. Ties between equal keys order by
// item position, so the last of a run of equal keys is the latest item.
//
// Ownership: owns its arena and records. Not thread-safe; one per build.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek_db {

class SortedKeys {
 public:
  struct Rec {
    uint64_t k0, k1;  // key bytes 0..8 and 8..16, big-endian, zero-padded
    uint64_t off;
    uint32_t len;
    uint32_t item;
  };

  void reserve(size_t n, size_t bytes_per_key) {
    recs_.reserve(n);
    arena_.reserve(n * bytes_per_key);
  }

  // Append the key's bytes to the returned buffer, then call commit(item).
  std::string& open() {
    start_ = arena_.size();
    return arena_;
  }
  void commit(size_t item) {
    if (item > UINT32_MAX) throw std::length_error("too many datoms for one index build");
    const char* p = arena_.data() + start_;
    const size_t n = arena_.size() - start_;
    recs_.push_back(Rec{load(p, n), n > 8 ? load(p + 8, n - 8) : 0, start_, static_cast<uint32_t>(n),
                        static_cast<uint32_t>(item)});
  }

  // Sorts by key, then item; input that is already in order costs one pass.
  void sort();

  size_t size() const { return recs_.size(); }
  const Rec& rec(size_t i) const { return recs_[i]; }
  std::string_view key(size_t i) const { return {arena_.data() + recs_[i].off, recs_[i].len}; }
  bool same_key(size_t i, size_t j) const {
    return recs_[i].k0 == recs_[j].k0 && recs_[i].k1 == recs_[j].k1 && key(i) == key(j);
  }

 private:
  static uint64_t load(const char* p, size_t n) {
    uint64_t v = 0;
    const size_t m = n < 8 ? n : 8;
    for (size_t i = 0; i < m; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    if (m != 0 && m < 8) v <<= 8 * (8 - m);  // zero padding keeps the byte order
    return v;
  }

  std::string arena_;
  std::vector<Rec> recs_;
  size_t start_ = 0;
};

}  // namespace tolvek_db
