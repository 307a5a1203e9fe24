/*
 * Turns the stored text of a key manifest into a checked value, and holds the naming and
 * state-text helpers that go with it. Decoding makes one forward pass over a single line cursor,
 * so each step depends on the ones before it having consumed exactly their own lines. Single
 * entries are parsed by the key_manifest helpers, while order and counts across entries are
 * checked by validate once the whole value is built. The first failure ends the pass and nothing
 * partial is returned.
 */
#include "store/key_manifest.h"

#include <cstddef>
#include <utility>

#include "core/utf8.h"
#include "crypt/crypt_error.h"
#include "store/decimal.h"
#include "store/key_manifest_entries.h"
#include "store/text_lines.h"

namespace tolvek_store {
namespace {

using key_manifest::invalid;
using tolvek_core::Err;

constexpr std::string_view kHeaderPrefix = "tolvek-keys-v";

}  // namespace

std::string keys_root_name(std::string_view db_name) {
  std::string name = "keys:";
  name.append(db_name);
  return name;
}

std::optional<StorageKeyState> parse_storage_key_state(std::string_view text) {
  if (text == "active") return StorageKeyState::Active;
  if (text == "retiring") return StorageKeyState::Retiring;
  if (text == "retired") return StorageKeyState::Retired;
  return std::nullopt;
}

std::string_view storage_key_state_text(StorageKeyState state) {
  switch (state) {
    case StorageKeyState::Active:
      return "active";
    case StorageKeyState::Retiring:
      return "retiring";
    case StorageKeyState::Retired:
      return "retired";
  }
  // Reached only for a value outside the enumeration, such as one made by a cast.
  return "";
}

tolvek_core::Result<KeyManifest, StoreError> KeyManifest::decode(ByteView bytes) {
  const std::string_view text = as_text(bytes);
  // Covers the whole text up front, so a bad byte in the last class line is reported ahead of any
  // header error.
  if (!tolvek_core::utf8_valid(text)) return Err{invalid("manifest is not UTF-8")};
  TextLines lines(text);

  auto header = lines.next();
  if (!header || !header->starts_with(kHeaderPrefix)) return Err{invalid("missing manifest header")};
  auto format = parse_decimal_u32(header->substr(kHeaderPrefix.size()));
  if (!format) return Err{invalid("missing manifest header")};
  // Tested before any further line is read, so a newer layout is not misreported as a malformed
  // one: "tolvek-keys-v2" gives KeyManifestTooNew with 2 and 1.
  if (*format > kSupportedFormat) {
    return Err{StoreError(StoreError::KeyManifestTooNew{*format, kSupportedFormat})};
  }

  auto kek_line = lines.next();
  if (!kek_line) return Err{invalid("missing key-encryption key")};
  auto kek = tolvek_crypt::KeyId::make(*kek_line);
  if (!kek.ok()) return Err{StoreError(StoreError::KeyUnavailable{std::move(kek).error()})};

  // The counts come from the stored text and are not trusted for sizing:
  // a huge count runs out of lines long before it could exhaust memory.
  TOLVEK_TRY(const std::uint64_t storage_count, key_manifest::parse_count(lines.next()));
  std::vector<StorageKey> storage_keys;
  for (std::uint64_t i = 0; i < storage_count; ++i) {
    auto line = lines.next();
    if (!line) return Err{invalid("truncated storage key")};
    TOLVEK_TRY(auto key, key_manifest::decode_storage_key(*line));
    storage_keys.push_back(std::move(key));
  }

  // A storage count that is too low surfaces here: with a count of 1 and two storage-key lines,
  // the second is taken for the class count and refused.
  TOLVEK_TRY(const std::uint64_t class_count, key_manifest::parse_count(lines.next()));
  std::vector<ProtectionClassKey> classes;
  for (std::uint64_t i = 0; i < class_count; ++i) {
    auto line = lines.next();
    if (!line) return Err{invalid("truncated class key")};
    TOLVEK_TRY(auto key, key_manifest::decode_class_key(*line));
    classes.push_back(std::move(key));
  }

  if (lines.next()) return Err{invalid("trailing content after the class entries")};

  KeyManifest manifest{*format, std::move(kek).value(), std::move(storage_keys), std::move(classes)};
  TOLVEK_CHECK(manifest.validate());
  return manifest;
}

// Comparing neighbours is enough because both orders are transitive. Epochs 1, 2, 2 fail at the
// last pair, so duplicates are refused too, whereas equal bases such as 5, 5 pass.
tolvek_core::Result<void, StoreError> KeyManifest::validate() const {
  for (std::size_t i = 1; i < storage_keys.size(); ++i) {
    const StorageKey& before = storage_keys[i - 1];
    const StorageKey& key = storage_keys[i];
    if (key.epoch <= before.epoch) return Err{invalid("storage-key epochs are not strictly ascending")};
    if (key.basis < before.basis) return Err{invalid("storage-key epochs are not ordered in t")};
  }
  for (std::size_t i = 1; i < classes.size(); ++i) {
    if (classes[i].class_id <= classes[i - 1].class_id) {
      return Err{invalid("class entries are not strictly ascending")};
    }
  }
  // A manifest without storage keys needs no active one.
  if (!storage_keys.empty()) {
    std::size_t active = 0;
    for (const StorageKey& key : storage_keys) {
      if (key.state == StorageKeyState::Active) ++active;
    }
    if (active == 0) return Err{invalid("no active storage-key epoch")};
    if (active > 1) return Err{invalid("more than one active storage-key epoch")};
  }
  return {};
}

}  // namespace tolvek_store
