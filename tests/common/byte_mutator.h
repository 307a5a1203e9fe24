// Seeded random bytes for the decoder fuzz tests (stored records, wire
// payloads): random byte strings and small edits of well-formed inputs, with
// bytes biased towards the ones a format cares about.
//
// Each fuzz test owns its ByteMutator; not thread-safe. The sequence of
// outputs depends only on the seed and the constructor's arguments, so a
// failing input is reproducible from the test alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace tolvek_test {

class ByteMutator {
 public:
  // Which edits mutate() chooses from. Each test keeps the set it was written
  // with, so its seeded sequence of inputs stays the same.
  enum class Edits { kReplaceInsertEraseTruncate, kAlsoFlipBits };

  // `interesting`: the bytes byte() returns half of the time (its size is
  // the array's, so '\0' may be among them). mutate() applies 1 to
  // `max_edits` edits.
  template <std::size_t N>
  ByteMutator(std::uint64_t seed, const char (&interesting)[N], std::size_t max_edits, Edits edits)
      : rng_(seed), interesting_(interesting, N), max_edits_(max_edits), edits_(edits) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  char byte() {
    if (below(2) == 0) return interesting_[below(interesting_.size())];
    return static_cast<char>(below(256));
  }

  std::string random(std::size_t max_len) {
    std::string out(below(max_len + 1), '\0');
    for (char& c : out) c = byte();
    return out;
  }

  std::string mutate(std::string s) {
    const std::size_t edits = 1 + below(max_edits_);
    for (std::size_t i = 0; i < edits; ++i) {
      switch (below(edits_ == Edits::kAlsoFlipBits ? 5 : 4)) {
        case 0:
          if (!s.empty()) s[below(s.size())] = byte();
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(s.size() + 1)), byte());
          break;
        case 2:
          if (!s.empty()) s.erase(below(s.size()), 1);
          break;
        case 3:
          s.resize(below(s.size() + 1));
          break;
        case 4:
          if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1 << below(8));
          break;
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
  std::string_view interesting_;  // a static array owned by the caller
  std::size_t max_edits_;
  Edits edits_;
};

}  // namespace tolvek_test
