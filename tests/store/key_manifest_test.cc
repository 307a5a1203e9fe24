/*
 * Pins down how key manifest text is decoded, which error each malformed input gives, and which
 * rules a decoded or hand-built manifest must satisfy. Small helpers assemble manifest text around
 * the line under test, so a table row varies one part while the rest stays acceptable. Most rows
 * go through the full decoder and are compared by error display text; a few checks compare the
 * error value itself, and some call the storage-key line parser, the hex parser or the validator
 * directly. Since the decoder stops at the first problem it meets, many rows also fix the order of
 * its checks.
 */
#include "store/key_manifest.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crypt/crypt_error.h"
#include "store/key_manifest_entries.h"

namespace tolvek_store {
namespace {

using tolvek_crypt::KeyId;

// "ok", or the display text of the error decoding `text` fails with.
std::string outcome(const std::string& text) {
  // Folding success and failure into one string lets a table hold both kinds of row in a single
  // column. The display text includes the prefix of the error kind, so a row also tells an invalid
  // manifest from an unsupported algorithm or an unavailable key.
  auto manifest = KeyManifest::decode(as_bytes(text));
  return manifest.ok() ? "ok" : manifest.error().display();
}

// A manifest around the given storage-key and class lines.
std::string manifest_text(const std::vector<std::string>& storage, const std::vector<std::string>& classes) {
  // Both counts come from the vector sizes, so they always agree with the lines that follow and a
  // failure points at a line's content or at validation. With one storage line and no classes the
  // text is the header, "kek", "1", the line, "0". Tests of wrong counts have to write their text
  // by hand instead.
  std::string text = "tolvek-keys-v1\nkek\n" + std::to_string(storage.size()) + "\n";
  for (const auto& line : storage) text += line + "\n";
  text += std::to_string(classes.size()) + "\n";
  for (const auto& line : classes) text += line + "\n";
  return text;
}

// The result is unwrapped without a check, so this is only for ids that KeyId accepts. The empty
// id is not one of them: the decoding tables expect it to be refused.
KeyId key_id(const char* text) { return KeyId::make(text).value(); }

// An accepted storage-key line with every field filled; cases below vary
// one field of it.
std::string storage_line(const std::string& epoch = "3", const std::string& state = "active",
                         const std::string& basis = "10") {
  // The defaults give "3 1 aes-256 active -5 10 7 00ff". Two lines left at the default state make
  // two active keys, and two at the default epoch make a duplicate, so validation cases with
  // several lines must set both on purpose.
  return epoch + " 1 aes-256 " + state + " -5 " + basis + " 7 00ff";
}

// The name is joined to the prefix as it stands: an empty name leaves the bare prefix, and a colon
// inside the name is neither escaped nor treated as a separator.
TEST(KeysRootName, PrefixesTheDatabaseName) {
  EXPECT_EQ(keys_root_name("orders"), "keys:orders");
  EXPECT_EQ(keys_root_name(""), "keys:");
  EXPECT_EQ(keys_root_name("a:b"), "keys:a:b");
}

// Matching is exact: upper case, a blank on either side, a shortened word and the empty text are
// all refused. The decoder depends on this to reject a state such as "Active" in a storage-key
// line.
TEST(StorageKeyState, ParsesTheExactLowerCaseTexts) {
  const struct {
    const char* text;
    // An empty optional means the text must be refused.
    std::optional<StorageKeyState> state;
  } cases[] = {
      {"active", StorageKeyState::Active},
      {"retiring", StorageKeyState::Retiring},
      {"retired", StorageKeyState::Retired},
      {"Active", {}},
      {"ACTIVE", {}},
      {"active ", {}},
      {" active", {}},
      {"", {}},
      {"retire", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_storage_key_state(c.text), c.state) << c.text;
    // Only accepted rows have a state to turn back into text. Checking that direction keeps the
    // two functions inverse to each other, which a manifest needs if it is to be written out and
    // read again.
    if (c.state) {
      EXPECT_EQ(storage_key_state_text(*c.state), c.text);
    }
  }
}

TEST(KeyManifestDecode, EmptyManifest) {
  // Four spellings of the same value: the last line may lack its line end, CRLF is equivalent to
  // LF, and counts may carry a plus sign or leading zeros, so "+0" and "00" both read as zero.
  const std::string variants[] = {
      "tolvek-keys-v1\nkek\n0\n0",
      "tolvek-keys-v1\nkek\n0\n0\n",
      "tolvek-keys-v1\r\nkek\r\n0\r\n0\r\n",
      "tolvek-keys-v1\nkek\n+0\n00\n",
  };
  for (const auto& text : variants) {
    auto manifest = KeyManifest::decode(as_bytes(text));
    ASSERT_TRUE(manifest.ok()) << text << ": " << manifest.error();
    EXPECT_EQ(*manifest, (KeyManifest{1, key_id("kek"), {}, {}}));
    // A manifest with no storage keys is valid although it has no active key; the demand for
    // exactly one active key starts with the first entry.
    EXPECT_TRUE(manifest->validate().ok());
  }
}

TEST(KeyManifestDecode, FullManifest) {
  // The values sit at the edges of their types: the lowest signed 64-bit timestamp, the highest
  // 64-bit live-object count and class id, and the highest 32-bit epochs. Epochs 2 and 7 show that
  // gaps are allowed. Key ids run to the end of their line, so the double blank in "class key with
  // blanks" must survive.
  const std::string text =
      "tolvek-keys-v1\n"
      "kek: with blanks\n"
      "3\n"
      "1 0 aes-256 retired -9223372036854775808 0 0 \n"
      "2 4294967295 aes-256 retiring +12 10 18446744073709551615 ABcd+f\n"
      "+7 2 aes-256 active 1700000000 10 3 0001020304050607\n"
      "2\n"
      "5 1 class key with  blanks\n"
      "18446744073709551615 4294967295 k\n";
  // The first storage-key line ends in the blank before an empty field 8.
  auto manifest = KeyManifest::decode(as_bytes(text));
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  // The wrapped key "ABcd+f" is read two characters at a time: "AB" gives 0xab, "cd" gives 0xcd,
  // and "+f" gives 0x0f because a plus may stand in for the first digit of a pair. The trailing
  // blank on the first storage line yields an empty key, not a missing field.
  const KeyManifest expected{
      1,
      key_id("kek: with blanks"),
      {
          {1, 0, StorageKeyState::Retired, std::numeric_limits<std::int64_t>::min(), 0, 0, {}},
          {2,
           4294967295u,
           StorageKeyState::Retiring,
           12,
           10,
           std::numeric_limits<std::uint64_t>::max(),
           {0xab, 0xcd, 0x0f}},
          {7, 2, StorageKeyState::Active, 1700000000, 10, 3, {0, 1, 2, 3, 4, 5, 6, 7}},
      },
      {
          {5, 1, key_id("class key with  blanks")},
          {std::numeric_limits<std::uint64_t>::max(), 4294967295u, key_id("k")},
      },
  };
  EXPECT_EQ(*manifest, expected);

  // CRLF line ends decode the same; a lone "\r" stays in its line.
  std::string crlf;
  // Converting the same text keeps the two inputs identical apart from line ends, so one expected
  // value serves both.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto from_crlf = KeyManifest::decode(as_bytes(crlf));
  ASSERT_TRUE(from_crlf.ok()) << from_crlf.error();
  EXPECT_EQ(*from_crlf, expected);
  // Here "\r" is followed by "ek" rather than "\n", so it belongs to the key id. Treating it as a
  // line end would split the id and shift the lines after it.
  auto lone_cr = KeyManifest::decode(as_bytes(std::string("tolvek-keys-v1\nk\rek\n0\n0")));
  ASSERT_TRUE(lone_cr.ok());
  EXPECT_EQ(lone_cr->kek, key_id("k\rek"));
}

TEST(KeyManifestDecode, HeaderLine) {
  // The format number is an unsigned 32-bit decimal with an optional single plus and leading
  // zeros. That bound decides which error appears: 4294967295 still parses and is reported as too
  // new, while 4294967296 does not parse, so the header counts as missing. A minus sign is refused
  // even before zero.
  const struct {
    std::string header;
    std::string outcome;  // the format read, or the error text
  } cases[] = {
      {"tolvek-keys-v1", "1"},
      {"tolvek-keys-v0", "0"},
      {"tolvek-keys-v+1", "1"},
      {"tolvek-keys-v0001", "1"},
      {"tolvek-keys-v2", "key manifest format 2 is newer than supported format 1"},
      {"tolvek-keys-v4294967295", "key manifest format 4294967295 is newer than supported format 1"},
      {"tolvek-keys-v", "invalid key manifest: missing manifest header"},
      {"tolvek-keys-v-1", "invalid key manifest: missing manifest header"},
      {"tolvek-keys-v-0", "invalid key manifest: missing manifest header"},
      {"tolvek-keys-v 1", "invalid key manifest: missing manifest header"},
      {"tolvek-keys-v1 ", "invalid key manifest: missing manifest header"},
      {"tolvek-keys-v1x", "invalid key manifest: missing manifest header"},
      {"tolvek-keys-v+", "invalid key manifest: missing manifest header"},
      {"tolvek-keys-v++1", "invalid key manifest: missing manifest header"},
      {"tolvek-keys-v4294967296", "invalid key manifest: missing manifest header"},
      {"tolvek-keys-v0x1", "invalid key manifest: missing manifest header"},
      {"Tolvek-keys-v1", "invalid key manifest: missing manifest header"},
      {"tolvek-keys-1", "invalid key manifest: missing manifest header"},
      {" tolvek-keys-v1", "invalid key manifest: missing manifest header"},
      {"", "invalid key manifest: missing manifest header"},
  };
  for (const auto& c : cases) {
    // The lines after the header form a valid empty manifest, so the result depends on the header
    // alone.
    auto manifest = KeyManifest::decode(as_bytes(c.header + "\nkek\n0\n0\n"));
    const std::string got = manifest.ok() ? std::to_string(manifest->format) : manifest.error().display();
    EXPECT_EQ(got, c.outcome) << c.header;
  }
  // The input ends right after the header, yet the error is about the format and not the absent
  // key-encryption key. Comparing the error value also checks the two numbers it carries, the
  // format found and the one supported.
  const StoreError too_new = KeyManifest::decode(as_bytes(std::string("tolvek-keys-v2"))).error();
  EXPECT_EQ(too_new, StoreError(StoreError::KeyManifestTooNew{2, 1}));
}

TEST(KeyManifestDecode, Structure) {
  const std::string h = "tolvek-keys-v1\n";
  // A count line with its one matching storage line, but no class count. Used alone it must fail
  // for the missing count; with "0\n" added it is complete.
  const std::string one_key = "1\n" + storage_line() + "\n";
  // UTF-8 is checked over the whole input before any line is read, so "\xff" is not reported as a
  // missing header, and bad bytes after the last count are not reported as trailing content. A
  // final "\n" closes its line without opening another: "0\n0\n" is complete, while one more "\n"
  // adds an empty line and fails. The largest 64-bit count must end in a truncation error when the
  // lines run out, so a count cannot be used to reserve memory up front.
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {"", "invalid key manifest: missing manifest header"},
      {"\n", "invalid key manifest: missing manifest header"},
      {"\xff", "invalid key manifest: manifest is not UTF-8"},
      {h + "k\xc3\n0\n0\n", "invalid key manifest: manifest is not UTF-8"},
      {h + "\xc0\x80\n0\n0\n", "invalid key manifest: manifest is not UTF-8"},             // overlong NUL
      {h + "\xed\xa0\x80\n0\n0\n", "invalid key manifest: manifest is not UTF-8"},         // surrogate
      {h + "kek\n0\n0\n\xf4\x90\x80\x80", "invalid key manifest: manifest is not UTF-8"},  // > U+10FFFF
      {h + "k\xc3\xa9y\n0\n0\n", "ok"},
      {"tolvek-keys-v1", "invalid key manifest: missing key-encryption key"},
      {h, "invalid key manifest: missing key-encryption key"},
      {h + "\n0\n0\n", "storage key unavailable: key identity must not be empty"},
      {h + "\r\n0\n0\n", "storage key unavailable: key identity must not be empty"},
      {h + "kek", "invalid key manifest: missing entry count"},
      {h + "kek\n", "invalid key manifest: missing entry count"},
      {h + "kek\n\n0\n", "invalid key manifest: missing entry count"},
      {h + "kek\n-0\n0\n", "invalid key manifest: missing entry count"},
      {h + "kek\n 0\n0\n", "invalid key manifest: missing entry count"},
      {h + "kek\n0 \n0\n", "invalid key manifest: missing entry count"},
      {h + "kek\nx\n0\n", "invalid key manifest: missing entry count"},
      {h + "kek\n18446744073709551616\n0\n", "invalid key manifest: missing entry count"},
      {h + "kek\n0\n", "invalid key manifest: missing entry count"},
      {h + "kek\n0\n-1\n", "invalid key manifest: missing entry count"},
      {h + "kek\n1\n", "invalid key manifest: truncated storage key"},
      // The line meant as the class count is read as a storage key.
      {h + "kek\n1\n0\n", "invalid key manifest: truncated storage key"},
      {h + "kek\n18446744073709551615\n", "invalid key manifest: truncated storage key"},
      {h + "kek\n2\n" + storage_line() + "\n", "invalid key manifest: truncated storage key"},
      {h + "kek\n" + one_key, "invalid key manifest: missing entry count"},
      {h + "kek\n" + one_key + "0\n", "ok"},
      {h + "kek\n0\n1\n", "invalid key manifest: truncated class key"},
      {h + "kek\n0\n18446744073709551615\n", "invalid key manifest: truncated class key"},
      {h + "kek\n0\n2\n5 1 k\n", "invalid key manifest: truncated class key"},
      {h + "kek\n0\n1\n5 1 k\n", "ok"},
      {h + "kek\n0\n0\n\n", "invalid key manifest: trailing content after the class entries"},
      {h + "kek\n0\n0\n\r\n", "invalid key manifest: trailing content after the class entries"},
      {h + "kek\n0\n0\nx", "invalid key manifest: trailing content after the class entries"},
      {h + "kek\n0\n1\n5 1 k\n6 1 k\n", "invalid key manifest: trailing content after the class entries"},
      // The format is judged before anything after the header is read.
      {"tolvek-keys-v2\n", "key manifest format 2 is newer than supported format 1"},
  };
  // The inputs hold line ends and invalid bytes, which PrintToString escapes so that a failing row
  // can be identified.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << testing::PrintToString(c.text);
}

TEST(KeyManifestDecode, RejectedStorageKeyLines) {
  // Shared by the rows with too few fields. The line "3" gets this error and not an epoch error
  // because its first field parses before the second is found to be absent.
  const std::string truncated = "invalid key manifest: truncated storage key";
  // A line is split at each single blank and its fields are checked from left to right, so the
  // first bad field names the error. A tab does not separate: "3\t1" is one field and fails as an
  // epoch. A blank after "00" opens a ninth, empty field. In the last row the literal is split in
  // two because "\xa9a" would otherwise be read as one longer hex escape; its four bytes have an
  // even length but are not hex digits.
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      // Field 1: epoch. The empty line has one empty field.
      {"", "invalid key manifest: invalid storage-key epoch"},
      {" 1 aes-256 active 0 0 0 00", "invalid key manifest: invalid storage-key epoch"},
      {"-1 1 aes-256 active 0 0 0 00", "invalid key manifest: invalid storage-key epoch"},
      {"4294967296 1 aes-256 active 0 0 0 00", "invalid key manifest: invalid storage-key epoch"},
      {"0x1 1 aes-256 active 0 0 0 00", "invalid key manifest: invalid storage-key epoch"},
      {"3\t1 aes-256 active 0 0 0 00", "invalid key manifest: invalid storage-key epoch"},
      // Too few fields.
      {"3", truncated},
      {"3 1", truncated},
      {"3 1 aes-256", truncated},
      {"3 1 aes-256 active", truncated},
      {"3 1 aes-256 active 0", truncated},
      {"3 1 aes-256 active 0 0", truncated},
      {"3 1 aes-256 active 0 0 0", truncated},
      // Too many fields.
      {"3 1 aes-256 active 0 0 0 00 ", "invalid key manifest: trailing storage-key field"},
      {"3 1 aes-256 active 0 0 0 00 00", "invalid key manifest: trailing storage-key field"},
      // Field 2: KEK epoch; two blanks make an empty field.
      {"3  1 aes-256 active 0 0 0 00", "invalid key manifest: invalid KEK epoch"},
      {"3 x aes-256 active 0 0 0 00", "invalid key manifest: invalid KEK epoch"},
      {"3 -1 aes-256 active 0 0 0 00", "invalid key manifest: invalid KEK epoch"},
      {"3 4294967296 aes-256 active 0 0 0 00", "invalid key manifest: invalid KEK epoch"},
      // Field 3: algorithm, exact.
      {"3 1 AES-256 active 0 0 0 00", "unsupported storage encryption algorithm \"AES-256\""},
      {"3 1 aes-128 active 0 0 0 00", "unsupported storage encryption algorithm \"aes-128\""},
      {"3 1  active 0 0 0 00", "unsupported storage encryption algorithm \"\""},
      {"3 1 aes-256\t active 0 0 0 00", "unsupported storage encryption algorithm \"aes-256\\t\""},
      // Field 4: state.
      {"3 1 aes-256 Active 0 0 0 00", "invalid key manifest: invalid storage-key state"},
      {"3 1 aes-256 revoked 0 0 0 00", "invalid key manifest: invalid storage-key state"},
      {"3 1 aes-256  0 0 0 00", "invalid key manifest: invalid storage-key state"},
      // Field 5: timestamp, signed.
      {"3 1 aes-256 active x 0 0 00", "invalid key manifest: invalid storage-key timestamp"},
      {"3 1 aes-256 active  0 0 00", "invalid key manifest: invalid storage-key timestamp"},
      {"3 1 aes-256 active - 0 0 00", "invalid key manifest: invalid storage-key timestamp"},
      {"3 1 aes-256 active --5 0 0 00", "invalid key manifest: invalid storage-key timestamp"},
      {"3 1 aes-256 active +-5 0 0 00", "invalid key manifest: invalid storage-key timestamp"},
      {"3 1 aes-256 active 9223372036854775808 0 0 00",
       "invalid key manifest: invalid storage-key timestamp"},
      {"3 1 aes-256 active -9223372036854775809 0 0 00",
       "invalid key manifest: invalid storage-key timestamp"},
      // Field 6: basis.
      {"3 1 aes-256 active 0 -1 0 00", "invalid key manifest: invalid storage-key basis"},
      {"3 1 aes-256 active 0  0 00", "invalid key manifest: invalid storage-key basis"},
      {"3 1 aes-256 active 0 18446744073709551616 0 00", "invalid key manifest: invalid storage-key basis"},
      // Field 7: live-object count.
      {"3 1 aes-256 active 0 0 x 00", "invalid key manifest: invalid live-object count"},
      {"3 1 aes-256 active 0 0  00", "invalid key manifest: invalid live-object count"},
      {"3 1 aes-256 active 0 0 -1 00", "invalid key manifest: invalid live-object count"},
      // Field 8: wrapped key.
      {"3 1 aes-256 active 0 0 0 0", "invalid key manifest: wrapped key is not hex"},
      {"3 1 aes-256 active 0 0 0 0g", "invalid key manifest: wrapped key is not hex"},
      {"3 1 aes-256 active 0 0 0 -f", "invalid key manifest: wrapped key is not hex"},
      {"3 1 aes-256 active 0 0 0 ++", "invalid key manifest: wrapped key is not hex"},
      {"3 1 aes-256 active 0 0 0 f+", "invalid key manifest: wrapped key is not hex"},
      {"3 1 aes-256 active 0 0 0 0x00", "invalid key manifest: wrapped key is not hex"},
      {"3 1 aes-256 active 0 0 0 \xc3\xa9", "invalid key manifest: wrapped key is not hex"},
      {"3 1 aes-256 active 0 0 0 a\xc3\xa9"
       "a",
       "invalid key manifest: wrapped key is not hex"},
  };
  for (const auto& c : cases) {
    // Field errors surface before the manifest as a whole is validated. The complete lines are all
    // active, so if a bad field were wrongly accepted the outcome would be "ok" and not some other
    // error.
    EXPECT_EQ(outcome(manifest_text({c.line}, {})), c.error) << testing::PrintToString(c.line);
  }
  const StoreError upper =
      KeyManifest::decode(as_bytes(manifest_text({"3 1 AES-256 active 0 0 0 00"}, {}))).error();
  // The error holds the name exactly as written in the line; the quotes and the escaped tab seen
  // in the table above are added when it is displayed.
  EXPECT_EQ(upper, StoreError(StoreError::UnsupportedAlgorithm{"AES-256"}));
}

TEST(KeyManifestDecode, AcceptedStorageKeyLines) {
  // Numbers are decimal whatever their leading zeros, so "008" is 8 and "010" is 10, not octal.
  // "-0" is a valid timestamp equal to 0. In "+0+a" each pair starts with a plus, giving the bytes
  // 0x00 and 0x0a.
  const struct {
    std::string line;
    StorageKey key;
  } cases[] = {
      {"3 1 aes-256 active -5 10 7 00ff", {3, 1, StorageKeyState::Active, -5, 10, 7, {0x00, 0xff}}},
      {"+3 +1 aes-256 retiring +5 +10 +7 ", {3, 1, StorageKeyState::Retiring, 5, 10, 7, {}}},
      {"0 0 aes-256 retired 0 0 0 ABCDEF", {0, 0, StorageKeyState::Retired, 0, 0, 0, {0xab, 0xcd, 0xef}}},
      {"4294967295 4294967295 aes-256 active 9223372036854775807 18446744073709551615 18446744073709551615 "
       "+0+a",
       {4294967295u,
        4294967295u,
        StorageKeyState::Active,
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::uint64_t>::max(),
        std::numeric_limits<std::uint64_t>::max(),
        {0x00, 0x0a}}},
      {"007 008 aes-256 active -0 009 010 aB", {7, 8, StorageKeyState::Active, 0, 9, 10, {0xab}}},
  };
  for (const auto& c : cases) {
    // The line parser is called directly because it judges one line by itself. Through the full
    // decoder the lone retiring and retired rows would fail for want of an active key.
    auto key = key_manifest::decode_storage_key(c.line);
    ASSERT_TRUE(key.ok()) << c.line << ": " << key.error();
    EXPECT_EQ(*key, c.key) << c.line;
  }
}

TEST(KeyManifestDecode, ClassLines) {
  // A class line is split at its first two blanks and the rest is the key id, so "5 1  k " has the
  // id " k " with both blanks kept. Unlike storage lines, the presence of three fields is checked
  // before the numbers: "x y" is truncated, not an invalid class id. "5 1\tk" has only one blank
  // and is truncated too, while "5 1 " has a third field that is empty and fails as a key id.
  const struct {
    std::string line;
    std::string outcome;  // "class epoch key" as decoded, or the error text
  } cases[] = {
      {"5 1 k", "5 1 k"},
      {"+5 +1 k", "5 1 k"},
      {"5 1 class key", "5 1 class key"},
      {"5 1  k ", "5 1  k "},
      {"18446744073709551615 4294967295 k", "18446744073709551615 4294967295 k"},
      {"5 1", "invalid key manifest: truncated class key"},
      {"5", "invalid key manifest: truncated class key"},
      {"", "invalid key manifest: truncated class key"},
      {"x y", "invalid key manifest: truncated class key"},
      {"5 1 ", "storage key unavailable: key identity must not be empty"},
      {"x 1 k", "invalid key manifest: invalid class id"},
      {"-5 1 k", "invalid key manifest: invalid class id"},
      {" 5 1 k", "invalid key manifest: invalid class id"},
      {"18446744073709551616 1 k", "invalid key manifest: invalid class id"},
      {"5 x k", "invalid key manifest: invalid class epoch"},
      {"5  1 k", "invalid key manifest: invalid class epoch"},
      {"5 -1 k", "invalid key manifest: invalid class epoch"},
      {"5 4294967296 k", "invalid key manifest: invalid class epoch"},
      {"5 1\tk", "invalid key manifest: truncated class key"},
  };
  for (const auto& c : cases) {
    auto manifest = KeyManifest::decode(as_bytes(manifest_text({}, {c.line})));
    std::string got;
    if (manifest.ok()) {
      // The size must be asserted before the element is read; a wrong count would otherwise index
      // past the end.
      ASSERT_EQ(manifest->classes.size(), 1u);
      const auto& cls = manifest->classes[0];
      // Rebuilding the line from the decoded values drops signs, so "+5 +1 k" comes back as "5 1
      // k".
      got = std::to_string(cls.class_id) + " " + std::to_string(cls.epoch) + " " + cls.key.display();
    } else {
      got = manifest.error().display();
    }
    EXPECT_EQ(got, c.outcome) << testing::PrintToString(c.line);
  }
  const StoreError empty_id = KeyManifest::decode(as_bytes(manifest_text({}, {"5 1 "}))).error();
  // An empty id is reported as an unavailable key wrapping the key library's own error, not as an
  // invalid manifest, so code that sorts errors by kind must expect both from decoding.
  EXPECT_EQ(empty_id, StoreError(StoreError::KeyUnavailable{tolvek_crypt::KeyError::empty_key_id()}));
}

TEST(KeyManifestDecode, Validation) {
  const std::string ok = "ok";
  // Neighbouring storage keys are compared in pairs. Epochs must rise strictly, while the basis
  // may stay equal but not fall: 10 then 10 passes, 10 then 9 fails. A retiring key may come after
  // the active one. Class entries are ordered by class id alone, so "5 1 a" and "5 2 b" clash
  // although their epochs differ.
  const struct {
    std::vector<std::string> storage;
    std::vector<std::string> classes;
    std::string outcome;
  } cases[] = {
      {{}, {}, ok},
      {{storage_line("3")}, {}, ok},
      {{storage_line("3", "retired"), storage_line("4", "retiring"), storage_line("5"),
        storage_line("6", "retiring")},
       {},
       ok},
      {{storage_line("3", "retired", "10"), storage_line("4", "active", "10")}, {}, ok},  // equal bases
      {{storage_line("3", "retired"), storage_line("3")},
       {},
       "invalid key manifest: storage-key epochs are not strictly ascending"},
      {{storage_line("4", "retired"), storage_line("3")},
       {},
       "invalid key manifest: storage-key epochs are not strictly ascending"},
      {{storage_line("3", "retired", "10"), storage_line("4", "active", "9")},
       {},
       "invalid key manifest: storage-key epochs are not ordered in t"},
      // Epoch before basis within a pair ...
      {{storage_line("3", "retired", "10"), storage_line("3", "active", "9")},
       {},
       "invalid key manifest: storage-key epochs are not strictly ascending"},
      // ... and pair by pair: the first pair's basis fails before the
      // second pair's epoch is looked at.
      {{storage_line("3", "retired", "10"), storage_line("4", "retired", "9"),
        storage_line("4", "active", "20")},
       {},
       "invalid key manifest: storage-key epochs are not ordered in t"},
      {{storage_line("3", "retired"), storage_line("4", "retired")},
       {},
       "invalid key manifest: no active storage-key epoch"},
      {{storage_line("3", "retiring")}, {}, "invalid key manifest: no active storage-key epoch"},
      {{storage_line("3"), storage_line("4")},
       {},
       "invalid key manifest: more than one active storage-key epoch"},
      {{}, {"5 1 a", "6 1 b"}, ok},
      {{}, {"5 1 a", "5 2 b"}, "invalid key manifest: class entries are not strictly ascending"},
      {{}, {"6 1 a", "5 1 b"}, "invalid key manifest: class entries are not strictly ascending"},
      // The checks run in order: storage order, class order, active key.
      {{storage_line("3", "retired"), storage_line("3", "retired")},
       {"5 1 a", "5 1 b"},
       "invalid key manifest: storage-key epochs are not strictly ascending"},
      {{storage_line("3", "retired")},
       {"5 1 a", "5 1 b"},
       "invalid key manifest: class entries are not strictly ascending"},
  };
  for (const auto& c : cases) {
    // No separate call to validate is needed: decoding applies these rules itself, so a manifest
    // that parses but breaks one is returned as an error.
    EXPECT_EQ(outcome(manifest_text(c.storage, c.classes)), c.outcome) << manifest_text(c.storage, c.classes);
  }
}

TEST(KeyManifestValidate, ChecksAHandBuiltManifest) {
  // Built without the decoder, so validate is the only thing that can reject it. Code that edits a
  // manifest in memory gets the same checks by calling it.
  KeyManifest manifest{1, key_id("kek"), {}, {}};
  EXPECT_TRUE(manifest.validate().ok());
  // One retired key is enough to bring in the rule about an active key, which the empty manifest
  // escaped.
  manifest.storage_keys.push_back({3, 1, StorageKeyState::Retired, 0, 0, 0, {}});
  EXPECT_EQ(manifest.validate().error(),
            StoreError(StoreError::InvalidKeyManifest{"no active storage-key epoch"}));
  // Changing the state in place makes the same object valid, which shows that validate judges the
  // current contents and keeps no earlier verdict.
  manifest.storage_keys[0].state = StorageKeyState::Active;
  EXPECT_TRUE(manifest.validate().ok());
}

TEST(KeyManifestUnhex, Table) {
  const struct {
    std::string text;
    // Unset means the text is refused. That differs from a set but empty value, which is the right
    // answer for empty text and is what lets a storage line carry an empty wrapped key.
    std::optional<Bytes> bytes;
  } cases[] = {
      {"", Bytes{}},
      {"00ff", Bytes{0x00, 0xff}},
      {"FfA0", Bytes{0xff, 0xa0}},
      {"+f+0", Bytes{0x0f, 0x00}},
      {"0", {}},
      {"fff", {}},
      {"zz", {}},
      {" f", {}},
      {"f+", {}},
      {"-1", {}},
      {"+-", {}},
      {"\xc3\xa9", {}},
  };
  // Text is taken in pairs, so odd lengths such as "0" and "fff" fail. Within a pair a plus is
  // accepted only in first place: "+f" is 0x0f, but "f+" and "+-" are refused, as is a minus
  // anywhere. The two bytes of "\xc3\xa9" form a full pair and fail because neither is a hex
  // digit.
  for (const auto& c : cases) EXPECT_EQ(key_manifest::unhex(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace tolvek_store
