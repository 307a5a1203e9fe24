/*
 * Checks key creation and ownership by counting wipes. The wipe hook is a plain function pointer,
 * so it reports through two global counters, which the fixture resets before it installs the hook
 * for one test. The tests then move, overwrite and share keys and read the counters after each
 * release.
 */
#include "crypt/secret_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace tolvek_crypt {
namespace {

std::atomic<int> g_wipes{0};
std::atomic<int> g_dirty_wipes{0};

// The hook looks at the bytes it is handed: one that is not zero marks the wipe as dirty.
void count_wipe(std::span<const std::uint8_t, SecretKey::kSize> wiped) {
  g_wipes.fetch_add(1);
  if (std::any_of(wiped.begin(), wiped.end(), [](std::uint8_t b) { return b != 0; }))
    g_dirty_wipes.fetch_add(1);
}

class SecretKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wipes = 0;
    g_dirty_wipes = 0;
    testing::set_key_wipe_hook(&count_wipe);
  }
  void TearDown() override { testing::set_key_wipe_hook(nullptr); }
  static SecretKey make(std::uint8_t fill) {
    return SecretKey::from_bytes(std::vector<std::uint8_t>(32, fill)).value();
  }
};

TEST_F(SecretKeyTest, OnlyExactly32BytesAreAKey) {
  for (std::size_t n : {0, 16, 31, 33, 64}) {
    auto key = SecretKey::from_bytes(std::vector<std::uint8_t>(n, 1));
    ASSERT_FALSE(key.ok()) << n;
    EXPECT_EQ(key.error().display(), "secret key must be exactly 32 bytes");
  }
  auto key = SecretKey::from_bytes(std::vector<std::uint8_t>(32, 7));
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(std::all_of(key->bytes().begin(), key->bytes().end(), [](auto b) { return b == 7; }));
}

TEST_F(SecretKeyTest, ReleaseWipesOnceAndMovesDoNotCopy) {
  {
    SecretKey a = make(0xaa);
    SecretKey b = std::move(a);  // one buffer changes hands
    EXPECT_EQ(g_wipes, 0);
  }
  // Both a and b have ended here, yet only the one that held the buffer counts.
  EXPECT_EQ(g_wipes, 1);
  EXPECT_EQ(g_dirty_wipes, 0);

  SecretKey c = make(1);
  c = make(2);  // the overwritten key is wiped at once
  // A lower bound: one wipe from the block above plus at least one for the overwritten key.
  EXPECT_GE(g_wipes, 2);
}

TEST_F(SecretKeyTest, SharedKeyIsWipedWithTheLastReference) {
  SharedSecretKey first = share(make(0x55));
  SharedSecretKey second = first;
  first.reset();
  EXPECT_EQ(g_wipes, 0);
  second.reset();
  EXPECT_EQ(g_wipes, 1);
  EXPECT_EQ(g_dirty_wipes, 0);
}

TEST_F(SecretKeyTest, DebugNeverShowsMaterial) { EXPECT_EQ(make(0x41).debug(), "SecretKey(..)"); }

}  // namespace
}  // namespace tolvek_crypt
