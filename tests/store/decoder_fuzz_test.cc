// Randomized runs of the stored-record decoders over random bytes and over
// mutations of well-formed records. Failures must be clean (none or a
// StoreError); successes must satisfy the decoders' contracts. A fixed seed
// keeps every run reproducible; TOLVEK_STORE_FUZZ_ITERATIONS sets the number
// of inputs per decoder for a long run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/byte_mutator.h"
#include "store/db_root.h"
#include "store/snapshot.h"

namespace tolvek_store {
namespace {

const int kIterations = [] {
  const char* env = std::getenv("TOLVEK_STORE_FUZZ_ITERATIONS");
  return env != nullptr ? std::atoi(env) : 40000;
}();

// Bytes biased towards the characters the record formats care about.
constexpr char kInteresting[] = {'\n', '\r', '-',    '+',    '0',    '9',    'a',    'F',    'g',
                                 ' ',  '\0', '\x7f', '\x80', '\xc3', '\xe0', '\xed', '\xf4', '\xff'};

class Mutator : public tolvek_test::ByteMutator {
 public:
  explicit Mutator(std::uint64_t seed) : ByteMutator(seed, kInteresting, 4, Edits::kAlsoFlipBits) {}
};

std::string big_endian_u64(std::uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  return out;
}

bool all_hex(const BlobId& id) { return BlobId::from_hex(id.hex()).has_value(); }

TEST(DecoderFuzz, RootRecord) {
  Mutator m(0x5eed0001);
  const std::string id = std::string(32, 'a') + std::string(32, 'F');
  const std::string seeds[] = {
      "7\n42\n-\n-\n-\n-\n",
      "tolvek-root-v4\r\n1\r\n2\r\n" + id + "\r\n" + id + "\r\n" + id + "\r\n" + id +
          "\r\nx\r\n-3\r\n-\r\n4\r\n5\r\n6\r\n",
  };
  int decoded = 0;
  for (int i = 0; i < kIterations; ++i) {
    const std::string input = i % 4 == 0 ? m.random(200) : m.mutate(seeds[i % 2]);
    auto root = DbRoot::decode(as_bytes(input));
    if (!root) continue;
    ++decoded;
    if (root->index_roots) {
      for (const auto& r : *root->index_roots) EXPECT_TRUE(all_hex(r));
    }
    EXPECT_NE(root->extra_text_1, "-");
    EXPECT_NE(root->extra_text_2, "-");
  }
  EXPECT_GT(decoded, 0);  // the mutations must reach the success path too
}

TEST(DecoderFuzz, IndexManifest) {
  Mutator m(0x5eed0002);
  const std::string seed =
      "tolvek-index-manifest-v1\n" + std::string(64, 'a') + "\r\n" + std::string(64, 'B') + "\n";
  int decoded = 0;
  for (int i = 0; i < kIterations; ++i) {
    const std::string input = i % 4 == 0 ? m.random(160) : m.mutate(seed);
    auto ids = snapshot::decode_index_manifest(as_bytes(input));
    if (!ids.ok()) {
      EXPECT_TRUE(ids.error().is<StoreError::Io>());
      continue;
    }
    ++decoded;
    EXPECT_TRUE(snapshot::is_index_manifest(as_bytes(input)));
    // The children, written back one a line, are exactly the blob modulo
    // line terminators.
    std::string rebuilt = "tolvek-index-manifest-v1";
    for (const auto& id : *ids) {
      EXPECT_TRUE(all_hex(id));
      rebuilt += "\n" + id.hex();
    }
    std::string normalized;
    for (std::size_t j = 0; j < input.size(); ++j) {
      if (input[j] == '\r' && j + 1 < input.size() && input[j + 1] == '\n') continue;
      normalized += input[j];
    }
    if (!normalized.empty() && normalized.back() == '\n') normalized.pop_back();
    EXPECT_EQ(rebuilt, normalized);
  }
  EXPECT_GT(decoded, 0);
}

TEST(DecoderFuzz, SegmentKeys) {
  Mutator m(0x5eed0003);
  const std::string seed =
      big_endian_u64(3) + "abc" + big_endian_u64(0) + big_endian_u64(5) + "\x01\x02\x03\x04\x05";
  int decoded = 0;
  for (int i = 0; i < kIterations; ++i) {
    std::string input = i % 4 == 0 ? m.random(64) : m.mutate(seed);
    if (i % 8 == 1) input = big_endian_u64(~std::uint64_t{0} - m.below(64)) + input;  // lengths near the top
    auto keys = snapshot::decode_segment_keys(as_bytes(input));
    if (!keys.ok()) {
      EXPECT_EQ(keys.error().display(), "store I/O failed: truncated segment");
      continue;
    }
    ++decoded;
    // Re-encoding the keys gives back the blob byte for byte.
    std::string rebuilt;
    for (const auto& k : *keys) rebuilt += big_endian_u64(k.size()) + std::string(k.begin(), k.end());
    EXPECT_EQ(rebuilt, input);
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace tolvek_store
