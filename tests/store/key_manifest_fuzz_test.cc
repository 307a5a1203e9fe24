// Randomized run of the key manifest decoder over random bytes and over
// mutations of well-formed manifests. A failure must be one of the
// decoder's own errors; a success must be a valid manifest that, written
// back out, decodes to the same value. A fixed seed keeps every run
// reproducible; TOLVEK_STORE_FUZZ_ITERATIONS sets the number of inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "common/byte_mutator.h"
#include "crypt/crypt_error.h"
#include "store/key_manifest.h"

namespace tolvek_store {
namespace {

const int kIterations = [] {
  const char* env = std::getenv("TOLVEK_STORE_FUZZ_ITERATIONS");
  return env != nullptr ? std::atoi(env) : 100000;
}();

const std::set<std::string> kReasons = {
    "manifest is not UTF-8",
    "missing manifest header",
    "missing key-encryption key",
    "missing entry count",
    "truncated storage key",
    "truncated class key",
    "invalid storage-key epoch",
    "invalid KEK epoch",
    "invalid storage-key state",
    "invalid storage-key timestamp",
    "invalid storage-key basis",
    "invalid live-object count",
    "wrapped key is not hex",
    "trailing storage-key field",
    "invalid class id",
    "invalid class epoch",
    "trailing content after the class entries",
    "storage-key epochs are not strictly ascending",
    "storage-key epochs are not ordered in t",
    "class entries are not strictly ascending",
    "no active storage-key epoch",
    "more than one active storage-key epoch",
};

// Bytes biased towards the characters the format cares about.
constexpr char kInteresting[] = {'\n', '\r', ' ', '-',  '+',    '0',    '1',    '9',
                                 'a',  'F',  'g', '\0', '\x80', '\xc3', '\xed', '\xff'};

class Mutator : public tolvek_test::ByteMutator {
 public:
  explicit Mutator(std::uint64_t seed)
      : ByteMutator(seed, kInteresting, 3, Edits::kReplaceInsertEraseTruncate) {}
};

// The manifest in its stored form: lower-case hex, no signs, and CRLF line
// ends, so that a key id ending in "\r" keeps it (only the last "\r"
// before "\n" belongs to the terminator).
std::string encode(const KeyManifest& m) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr const char* kEnd = "\r\n";
  std::string out = "tolvek-keys-v" + std::to_string(m.format) + kEnd + m.kek.display() + kEnd +
                    std::to_string(m.storage_keys.size()) + kEnd;
  for (const auto& k : m.storage_keys) {
    out += std::to_string(k.epoch) + " " + std::to_string(k.kek_epoch) + " aes-256 " +
           std::string(storage_key_state_text(k.state)) + " " + std::to_string(k.timestamp) + " " +
           std::to_string(k.basis) + " " + std::to_string(k.live_objects) + " ";
    for (auto b : k.wrapped_key) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    out += kEnd;
  }
  out += std::to_string(m.classes.size()) + kEnd;
  for (const auto& c : m.classes) {
    out += std::to_string(c.class_id) + " " + std::to_string(c.epoch) + " " + c.key.display() + kEnd;
  }
  return out;
}

TEST(KeyManifestFuzz, DecodesOrFailsCleanly) {
  Mutator m(0x5eed0106);
  const std::string seeds[] = {
      "tolvek-keys-v1\nkek\n0\n0\n",
      "tolvek-keys-v1\r\nkek main\r\n3\r\n1 0 aes-256 retired -9 1 0 \r\n2 1 aes-256 retiring 5 1 2 +fAB0\r\n"
      "7 1 aes-256 active 6 9 3 00112233\r\n2\r\n5 1 class key\r\n9 2 k\r\n",
      "tolvek-keys-v0\nk\n1\n4 4 aes-256 active 0 0 0 ff\n1\n1 1 c",
  };
  int decoded = 0;
  for (int i = 0; i < kIterations; ++i) {
    const std::string input = i % 5 == 0 ? m.random(160) : m.mutate(seeds[i % 3]);
    auto manifest = KeyManifest::decode(as_bytes(input));
    if (!manifest.ok()) {
      const StoreError& e = manifest.error();
      if (auto* invalid = e.get_if<StoreError::InvalidKeyManifest>()) {
        EXPECT_TRUE(kReasons.contains(invalid->reason)) << invalid->reason;
      } else if (auto* too_new = e.get_if<StoreError::KeyManifestTooNew>()) {
        EXPECT_GT(too_new->format, 1u);
        EXPECT_EQ(too_new->supported, 1u);
      } else if (auto* unavailable = e.get_if<StoreError::KeyUnavailable>()) {
        EXPECT_EQ(unavailable->error, tolvek_crypt::KeyError::empty_key_id());
      } else {
        EXPECT_TRUE(e.is<StoreError::UnsupportedAlgorithm>()) << e;
      }
      continue;
    }
    ++decoded;
    EXPECT_LE(manifest->format, 1u);
    EXPECT_TRUE(manifest->validate().ok());
    auto again = KeyManifest::decode(as_bytes(encode(*manifest)));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *manifest);
  }
  EXPECT_GT(decoded, 0);  // the mutations must reach the success path too
}

}  // namespace
}  // namespace tolvek_store
