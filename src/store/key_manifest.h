// KeyManifest: the record that an encrypted database publishes under the
// root keys_root_name(db): the key-encryption key (KEK), the storage keys
// that encrypt its blobs in wrapped form (one per epoch), and one key entry
// per protection class.
//
// Stored text, UTF-8, one item a line ("\n" or "\r\n"; the last terminator
// optional):
//   "tolvek-keys-v" + format     format 0 or 1
//   KEK key id                   the whole line, not empty
//   N                            count of storage-key lines
//   N x "epoch kek_epoch aes-256 state timestamp basis live_objects hex"
//   M                            count of class lines
//   M x "class_id epoch key id"  the key id is the rest and may hold blanks
// and nothing after the last class line, not even an empty line.
//
// `decode` validates what it decodes, so a manifest it returns satisfies
// `validate`. `unwrap_storage_keys` turns the wrapped storage keys into key
// material through a Keyring; the keys it returns wipe themselves when
// released, and on failure the keys already unwrapped are released at once.
//
// Ownership: plain values owned by the caller. Thread safety: `decode` and
// `validate` are pure; a manifest is immutable once decoded and may be read
// from any thread. `unwrap_storage_keys` blocks in the keyring; it holds no
// lock and shares nothing with other calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "crypt/key_id.h"
#include "crypt/keyring.h"
#include "crypt/secret_key.h"
#include "runtime/cancel.h"
#include "store/bytes.h"
#include "store/store_error.h"

namespace tolvek_store {

// "keys:" followed by the database name, nothing between them.
std::string keys_root_name(std::string_view db_name);

// The life cycle of a storage key, in this order.
enum class StorageKeyState : std::uint8_t {
  Active,    // "active"
  Retiring,  // "retiring"
  Retired,   // "retired"
};

// The state written exactly (lower case) as `text`, or none.
std::optional<StorageKeyState> parse_storage_key_state(std::string_view text);
// The stored text of `state`.
std::string_view storage_key_state_text(StorageKeyState state);

struct StorageKey {
  std::uint32_t epoch = 0;      // the epoch an encrypted blob's header names
  std::uint32_t kek_epoch = 0;  // epoch of the KEK that wrapped this key
  StorageKeyState state = StorageKeyState::Active;
  std::int64_t timestamp = 0;      // carried, not interpreted
  std::uint64_t basis = 0;         // basis t; never decreases along the epochs
  std::uint64_t live_objects = 0;  // carried, not interpreted
  Bytes wrapped_key;               // wrapped (so not secret) key material

  friend bool operator==(const StorageKey&, const StorageKey&) = default;
};

struct ProtectionClassKey {
  std::uint64_t class_id = 0;
  std::uint32_t epoch = 0;
  tolvek_crypt::KeyId key;

  friend bool operator==(const ProtectionClassKey&, const ProtectionClassKey&) = default;
};

// Unwrapped storage keys by epoch.
using StorageKeyMap = std::map<std::uint32_t, tolvek_crypt::SecretKey>;

struct KeyManifest {
  // The newest format this build reads.
  static constexpr std::uint32_t kSupportedFormat = 1;

  std::uint32_t format = kSupportedFormat;
  tolvek_crypt::KeyId kek;
  std::vector<StorageKey> storage_keys;     // epochs strictly ascending
  std::vector<ProtectionClassKey> classes;  // class ids strictly ascending

  // The manifest in `bytes`, validated. Errors (the first one found ends
  // decoding): StoreError::InvalidKeyManifest with a fixed reason,
  // KeyManifestTooNew for a format above kSupportedFormat,
  // UnsupportedAlgorithm for a storage key not under "aes-256", and
  // KeyUnavailable (KeyError::EmptyKeyId) for an empty KEK or class key id.
  // The counts are not trusted: lists grow only as lines are decoded.
  static tolvek_core::Result<KeyManifest, StoreError> decode(ByteView bytes);

  // Storage-key epochs strictly ascending with bases never decreasing,
  // class ids strictly ascending, and exactly one active storage key when
  // there are any; else StoreError::InvalidKeyManifest.
  tolvek_core::Result<void, StoreError> validate() const;

  // Asks `keyring` to unwrap every storage key, whatever its state, in
  // manifest order and one call at a time. The first KeyError ends the
  // loop as StoreError::KeyUnavailable; the keys unwrapped before it are
  // wiped before this returns. `cancel` is handed to every keyring call.
  tolvek_core::Result<StorageKeyMap, StoreError> unwrap_storage_keys(
      const tolvek_crypt::Keyring& keyring, const tolvek_runtime::CancelToken& cancel) const;

  friend bool operator==(const KeyManifest&, const KeyManifest&) = default;
};

}  // namespace tolvek_store
