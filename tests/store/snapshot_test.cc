/*
 * Feeds tables of hand-built blobs to the decoders of stored index data: the manifest, a magic
 * line followed by lines of 64 hex digits, and the segment, a run of length-prefixed keys.
 * Well-formed blobs are compared with the exact ids or keys in stored order, malformed ones with
 * the exact error text, which arrives as a StoreError::Io of kind Other. Segments are also read
 * one key at a time through SegmentKeyReader, whose two ways of advancing have to agree.
 */
#include "store/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvek_store::snapshot {
namespace {

const std::string kMagic = "tolvek-index-manifest-v1";
const std::string kA = std::string(64, 'a');
// Upper-case digits on purpose: the child has to come back from hex() spelled as it was written,
// so a decoder that folded ids to lower case would fail.
const std::string kUpper = "6437B3AC38465133FFB63B75273A8DB548C558465D79DB03FD359C6CD5BD9D85";

// One segment entry: the 8-byte big-endian length, then the key.
std::string entry(const std::string& key, std::uint64_t claimed) {
  std::string out;
  // The top byte goes first: a length of 300 (0x012c) becomes six zero bytes, then 0x01 and 0x2c.
  // `claimed` is not compared with the key, which lets the truncation cases announce more bytes
  // than follow.
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((claimed >> shift) & 0xff);
  return out + key;
}
std::string entry(const std::string& key) { return entry(key, key.size()); }

std::vector<std::string> hexes(const std::vector<BlobId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.hex());
  return out;
}

// The magic is 24 bytes long, so its first 23 are refused, while anything after the 24th is
// ignored, even bytes that are not UTF-8. A true answer does not promise that the blob decodes:
// the magic followed by "9\n" passes here but is a missing-magic failure in decode_index_manifest.
TEST(IsIndexManifest, LooksAtTheFirst24BytesOnly) {
  struct Case {
    std::string blob;
    bool want;
  };
  const Case cases[] = {
      {kMagic, true},
      {kMagic + "\n", true},
      {kMagic + "9\n", true},
      {kMagic + "\xff\xfe", true},
      {kMagic.substr(0, 23), false},
      {"", false},
      {"tolvek-index-manifest-v2", false},
      {"Tolvek-index-manifest-v1", false},
      {entry("key"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_index_manifest(as_bytes(c.blob)), c.want) << c.blob;
}

TEST(DecodeIndexManifest, ListsChildrenAsWritten) {
  struct Case {
    std::string blob;
    std::vector<std::string> want;
  };
  // An LF or CRLF ends a line without starting another, so the bare magic and the magic with a
  // line ending both mean no children, and the last child may go without one.
  const Case cases[] = {
      {kMagic, {}},
      {kMagic + "\n", {}},
      {kMagic + "\r\n", {}},
      {kMagic + "\n" + kA, {kA}},
      {kMagic + "\n" + kA + "\n", {kA}},
      {kMagic + "\r\n" + kA + "\r\n" + kUpper + "\r\n", {kA, kUpper}},
      {kMagic + "\n" + kA + "\n" + kA + "\n", {kA, kA}},  // repeats allowed
  };
  for (const auto& c : cases) {
    auto ids = decode_index_manifest(as_bytes(c.blob));
    ASSERT_TRUE(ids.ok()) << c.blob << ": " << ids.error();
    EXPECT_EQ(hexes(*ids), c.want) << c.blob;
  }
}

TEST(DecodeIndexManifest, Failures) {
  struct Case {
    std::string blob;
    std::string message;
  };
  const std::string not_utf8 = "store I/O failed: malformed index manifest: not UTF-8";
  const std::string no_magic = "store I/O failed: malformed index manifest: missing magic";
  const std::string bad_child = "store I/O failed: malformed index manifest: invalid child id";
  // The encoding is checked before the magic: "\xff" ahead of the magic fails both tests and is
  // reported as not UTF-8. Just one CR is dropped before an LF, so an id followed by "\r\r\n"
  // leaves a line of 65 characters. An empty line after the magic line counts as a child and is
  // refused, which is why the magic with two LFs fails where one LF passes.
  const Case cases[] = {
      {"", no_magic},
      {"\n", no_magic},
      {kMagic.substr(0, 23), no_magic},
      {kMagic + "9\n" + kA + "\n", no_magic},
      {kMagic + " \n", no_magic},
      {kMagic + "\r", no_magic},  // a lone CR belongs to the line
      {"\n" + kMagic + "\n", no_magic},
      {kMagic + "\n" + kA + "\n\xff", not_utf8},
      {kMagic + "\n\xC0\x80\n", not_utf8},  // an overlong NUL
      {"\xff" + kMagic, not_utf8},
      {kMagic + "\n" + kA + "\n\n" + kA + "\n", bad_child},
      {kMagic + "\n\n", bad_child},
      {kMagic + "\n" + kA.substr(1) + "\n", bad_child},
      {kMagic + "\n" + kA + "a\n", bad_child},
      {kMagic + "\n" + kA + " \n", bad_child},
      {kMagic + "\n " + kA + "\n", bad_child},
      {kMagic + "\n" + kA + "\r", bad_child},
      {kMagic + "\n" + kA + "\r\r\n", bad_child},
      {kMagic + "\n" + kA.substr(1) + "g\n", bad_child},
      {kMagic + "\n# comment\n", bad_child},
      {kMagic + "\n" + kA.substr(1) + std::string(1, '\0') + "\n", bad_child},
  };
  for (const auto& c : cases) {
    auto ids = decode_index_manifest(as_bytes(c.blob));
    ASSERT_FALSE(ids.ok()) << c.blob;
    const auto* io = ids.error().get_if<StoreError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind(), IoErrorKind::Other);
    EXPECT_EQ(ids.error().display(), c.message) << c.blob;
  }
}

TEST(DecodeSegmentKeys, KeysInStoredOrder) {
  struct Case {
    std::string blob;
    std::vector<std::string> want;
  };
  // An empty blob holds no entries, but eight zero bytes are one entry whose key is empty; the two
  // must not be confused.
  const Case cases[] = {
      {"", {}},
      {entry(""), {""}},
      {entry("") + entry("k"), {"", "k"}},
      {entry("b") + entry("a") + entry("b"), {"b", "a", "b"}},  // order neither checked nor changed
      {entry(std::string(300, 'x')), {std::string(300, 'x')}},
      {entry(std::string("\0\xff", 2)), {std::string("\0\xff", 2)}},
  };
  for (const auto& c : cases) {
    auto keys = decode_segment_keys(as_bytes(c.blob));
    ASSERT_TRUE(keys.ok()) << keys.error();
    std::vector<std::string> got;
    // Copied by range rather than as a C string, so the key "\0\xff" keeps both its bytes.
    for (const auto& k : *keys) got.emplace_back(k.begin(), k.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST(DecodeSegmentKeys, Truncation) {
  // Either part of an entry can be cut short: one or seven bytes cannot hold the 8-byte length,
  // and "abc" claiming 4 has 3 bytes left. For the claim of 2^64 - 8, adding the offset 8 wraps to
  // exactly 0, which a check of the form offset + length <= size would accept; the length has to
  // be compared with the bytes that remain.
  const std::string cases[] = {
      std::string(1, '\0'),
      std::string(7, '\0'),
      entry("abc") + std::string(7, '\0'),
      entry("abc", 4),
      entry("", 1),
      entry("abc", ~std::uint64_t{0}),       // would wrap if added to the offset
      entry("abc", ~std::uint64_t{0} - 7),   //
      entry("abc", std::uint64_t{1} << 63),  //
      entry("abc") + entry("de", 3),         // a later entry
  };
  for (const auto& blob : cases) {
    auto keys = decode_segment_keys(as_bytes(blob));
    ASSERT_FALSE(keys.ok()) << blob.size();
    ASSERT_TRUE(keys.error().is<StoreError::Io>());
    EXPECT_EQ(keys.error().get_if<StoreError::Io>()->error.kind(), IoErrorKind::Other);
    EXPECT_EQ(keys.error().display(), "store I/O failed: truncated segment");
  }
}

// The loop form gives the keys next() gives, stops at the entry where
// next() fails, and stays there so that next() reports it.
TEST(SegmentKeyReader, NextIntoAgreesWithNext) {
  struct Case {
    std::string blob;
    std::vector<std::string> keys;  // before the end or the malformed entry
    bool well_formed;
  };
  const Case cases[] = {
      {"", {}, true},
      {entry("") + entry("k"), {"", "k"}, true},
      {entry("b") + entry("a"), {"b", "a"}, true},
      {std::string(7, '\0'), {}, false},
      {entry("abc") + std::string(7, '\0'), {"abc"}, false},
      {entry("abc", 4), {}, false},
      {entry("abc", ~std::uint64_t{0} - 7), {}, false},  // would wrap if added to the offset
      {entry("abc") + entry("de", 3), {"abc"}, false},
  };
  for (const auto& c : cases) {
    SegmentKeyReader reader(as_bytes(c.blob));
    std::vector<std::string> got;
    for (ByteView key; reader.next_into(key);) got.emplace_back(key.begin(), key.end());
    EXPECT_EQ(got, c.keys) << c.blob.size();
    // next_into returns false both at the end and at a malformed entry, so at_end() is what tells
    // a caller which of the two stopped the loop.
    EXPECT_EQ(reader.at_end(), c.well_formed) << c.blob.size();
    auto next = reader.next();
    if (c.well_formed) {
      ASSERT_TRUE(next.ok()) << next.error();
      EXPECT_FALSE(next->has_value());
    } else {
      ASSERT_FALSE(next.ok()) << c.blob.size();
      EXPECT_EQ(next.error().display(), "store I/O failed: truncated segment");
    }
  }
}

TEST(DecodeSegmentKeys, KeysOutliveTheBlob) {
  auto blob = std::make_unique<std::string>(entry("first") + entry("second"));
  auto keys = decode_segment_keys(as_bytes(*blob));
  // The blob is freed before a key is read, so the decoded keys must not point into the caller's
  // buffer.
  blob.reset();
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(std::string((*keys)[1].begin(), (*keys)[1].end()), "second");
}

}  // namespace
}  // namespace tolvek_store::snapshot
