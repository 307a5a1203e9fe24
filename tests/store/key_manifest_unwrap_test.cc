// Unwrapping a manifest's storage keys through a keyring: call order and
// arguments, the error of a failing keyring, and that every key gathered
// before a failure is wiped by the time the call returns.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypt/crypt_error.h"
#include "crypt/keyring.h"
#include "crypt/secret_key.h"
#include "runtime/cancel.h"
#include "store/key_manifest.h"

namespace tolvek_store {
namespace {

using tolvek_crypt::KeyError;
using tolvek_crypt::KeyId;
using tolvek_crypt::SecretKey;

std::atomic<int> g_wiped{0};
std::atomic<bool> g_wiped_dirty{false};

void count_wipe(std::span<const std::uint8_t, SecretKey::kSize> wiped) {
  for (auto b : wiped) {
    if (b != 0) g_wiped_dirty = true;
  }
  ++g_wiped;
}

// A keyring that records every unwrap call and answers from a script: the
// key of a call is 32 copies of the first wrapped byte; the calls listed in
// `fail_at` (0-based) fail with `error`, those in `throw_at` throw.
class RecordingKeyring final : public tolvek_crypt::Keyring {
 public:
  struct Call {
    std::string kek;
    std::uint32_t epoch;
    Bytes wrapped;
    bool cancelled;
  };

  std::set<std::size_t> fail_at;
  std::set<std::size_t> throw_at;
  KeyError error = KeyError::no_epoch(KeyId::make("kek").value(), 7);

  tolvek_core::Result<SecretKey, KeyError> key_at(const KeyId&, std::uint32_t,
                                                  const tolvek_runtime::CancelToken&) const override {
    ADD_FAILURE() << "the key manifest only unwraps";
    return tolvek_core::Err{KeyError::bad_wrapped_key()};
  }

  tolvek_core::Result<SecretKey, KeyError> unwrap_key(
      const KeyId& kek, std::uint32_t epoch, std::span<const std::uint8_t> wrapped,
      const tolvek_runtime::CancelToken& cancel) const override {
    const std::size_t index = calls.size();
    calls.push_back({kek.display(), epoch, Bytes(wrapped.begin(), wrapped.end()), cancel.is_cancelled()});
    if (cancel.is_cancelled()) return tolvek_core::Err{KeyError::bad_wrapped_key()};
    if (throw_at.contains(index)) throw std::runtime_error("keyring broke");
    if (fail_at.contains(index)) return tolvek_core::Err{error};
    ++created;
    Bytes material(SecretKey::kSize, wrapped.empty() ? 0 : wrapped[0]);
    return SecretKey::from_bytes(material).value();
  }

  mutable std::vector<Call> calls;
  mutable int created = 0;
};

class UnwrapStorageKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wiped = 0;
    g_wiped_dirty = false;
    tolvek_crypt::testing::set_key_wipe_hook(&count_wipe);
  }
  void TearDown() override {
    tolvek_crypt::testing::set_key_wipe_hook(nullptr);
    EXPECT_FALSE(g_wiped_dirty) << "a key was released without being zeroed";
  }

  // Keys still alive: made by the keyring and not yet wiped.
  int live_keys() const { return keyring.created - g_wiped; }

  // Storage keys with epochs 3, 5, 9 under KEK epochs 1, 1, 2; only the
  // last is active, so retired and retiring keys are unwrapped as well.
  static KeyManifest three_keys() {
    return KeyManifest{1,
                       KeyId::make("kek-1").value(),
                       {
                           {3, 1, StorageKeyState::Retired, 0, 1, 0, {0x33, 0x01}},
                           {5, 1, StorageKeyState::Retiring, 0, 2, 0, {0x55}},
                           {9, 2, StorageKeyState::Active, 0, 3, 0, {0x99, 0x02, 0x03}},
                       },
                       {}};
  }

  RecordingKeyring keyring;
  tolvek_runtime::CancelToken never_cancelled;
};

TEST_F(UnwrapStorageKeys, UnwrapsEveryKeyInManifestOrder) {
  {
    auto keys = three_keys().unwrap_storage_keys(keyring, never_cancelled);
    ASSERT_TRUE(keys.ok()) << keys.error();

    ASSERT_EQ(keyring.calls.size(), 3u);
    const std::uint32_t kek_epochs[] = {1, 1, 2};
    const Bytes wrapped[] = {{0x33, 0x01}, {0x55}, {0x99, 0x02, 0x03}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(keyring.calls[i].kek, "kek-1");
      EXPECT_EQ(keyring.calls[i].epoch, kek_epochs[i]);
      EXPECT_EQ(keyring.calls[i].wrapped, wrapped[i]);
    }

    // Keyed by storage-key epoch, each holding what the keyring gave.
    ASSERT_EQ(keys->size(), 3u);
    const std::pair<std::uint32_t, std::uint8_t> expected[] = {{3, 0x33}, {5, 0x55}, {9, 0x99}};
    for (const auto& [epoch, byte] : expected) {
      ASSERT_TRUE(keys->contains(epoch)) << epoch;
      EXPECT_EQ(keys->at(epoch).bytes()[0], byte);
    }
    EXPECT_EQ(g_wiped, 0);
  }
  EXPECT_EQ(live_keys(), 0);  // released with the map
}

TEST_F(UnwrapStorageKeys, NoStorageKeysMeansNoCalls) {
  const KeyManifest manifest{1, KeyId::make("kek").value(), {}, {}};
  auto keys = manifest.unwrap_storage_keys(keyring, never_cancelled);
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->empty());
  EXPECT_TRUE(keyring.calls.empty());
}

TEST_F(UnwrapStorageKeys, FirstKeyringErrorEndsTheLoopAndWipesWhatWasGathered) {
  const struct {
    std::size_t fail_at;
    std::size_t calls;
  } cases[] = {{0, 1}, {1, 2}, {2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    keyring.calls.clear();
    keyring.created = 0;
    g_wiped = 0;
    keyring.fail_at = {c.fail_at};

    auto keys = three_keys().unwrap_storage_keys(keyring, never_cancelled);
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error(), StoreError(StoreError::KeyUnavailable{keyring.error}));
    EXPECT_EQ(keys.error().display(), "storage key unavailable: key kek has no material for epoch 7");
    EXPECT_EQ(keyring.calls.size(), c.calls);
    EXPECT_EQ(keyring.created, static_cast<int>(c.fail_at));
    EXPECT_EQ(live_keys(), 0);  // already wiped when the error comes back
  }
}

TEST_F(UnwrapStorageKeys, KeyringExceptionStillWipesGatheredKeys) {
  keyring.throw_at = {2};
  EXPECT_THROW((void)three_keys().unwrap_storage_keys(keyring, never_cancelled), std::runtime_error);
  EXPECT_EQ(keyring.created, 2);
  EXPECT_EQ(live_keys(), 0);
}

TEST_F(UnwrapStorageKeys, HandsTheCancelTokenToTheKeyring) {
  tolvek_runtime::CancelSource source;
  source.cancel();
  auto keys = three_keys().unwrap_storage_keys(keyring, source.token());
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error(), StoreError(StoreError::KeyUnavailable{KeyError::bad_wrapped_key()}));
  ASSERT_EQ(keyring.calls.size(), 1u);
  EXPECT_TRUE(keyring.calls[0].cancelled);
}

TEST_F(UnwrapStorageKeys, RepeatedEpochKeepsTheLaterKeyAndWipesTheEarlier) {
  // Only a hand-built manifest can repeat an epoch; decoding refuses it.
  KeyManifest manifest = three_keys();
  manifest.storage_keys[1].epoch = 3;
  ASSERT_FALSE(manifest.validate().ok());
  {
    auto keys = manifest.unwrap_storage_keys(keyring, never_cancelled);
    ASSERT_TRUE(keys.ok());
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ(keys->at(3).bytes()[0], 0x55);
    EXPECT_EQ(g_wiped, 1);
  }
  EXPECT_EQ(live_keys(), 0);
}

}  // namespace
}  // namespace tolvek_store
