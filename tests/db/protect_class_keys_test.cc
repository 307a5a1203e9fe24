/*
 * Checks which keys ClassKeys::resolve requests from a keyring, what it returns when a request
 * fails, and when gathered keys are zeroed. Tests pass in a map of protection classes and a
 * scripted keyring, then compare the recorded requests with what find returns. A wipe hook feeds
 * two counters at namespace scope, which SetUp resets so that no count carries over between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "crypt/secret_key.h"
#include "db/class_keys.h"
#include "protect_fixture.h"

namespace tolvek_db {
namespace {

using namespace tolvek_db_test;
using tolvek_core::ProtectionClass;

std::atomic<int> g_wipes{0};
std::atomic<int> g_dirty{0};

// Counts a wipe as dirty if any byte it is handed is nonzero. Tests check g_wipes next to g_dirty,
// because g_dirty also stays 0 when the hook never runs.
void count_wipe(std::span<const std::uint8_t, tolvek_crypt::SecretKey::kSize> wiped) {
  ++g_wipes;
  if (std::any_of(wiped.begin(), wiped.end(), [](auto b) { return b != 0; })) ++g_dirty;
}

class ClassKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wipes = 0;
    g_dirty = 0;
    tolvek_crypt::testing::set_key_wipe_hook(&count_wipe);
  }
  void TearDown() override { tolvek_crypt::testing::set_key_wipe_hook(nullptr); }

  // Keyed by class id, so the order of the list is lost and iteration runs by ascending EntityId.
  // With a repeated id, emplace keeps the first entry.
  static std::map<EntityId, ProtectionClass> classes(std::initializer_list<ProtectionClass> list) {
    std::map<EntityId, ProtectionClass> out;
    for (const auto& c : list) out.emplace(c.id, c);
    return out;
  }
  tolvek_runtime::CancelToken never_;
};

TEST_F(ClassKeysTest, AsksForEachCurrentEpochInClassOrder) {
  ScriptedKeyring ring({{"a", 1}, {"b", 2}});
  auto keys = ClassKeys::resolve(classes({make_class(EntityId(9), "b", 4), make_class(EntityId(3), "a", 7)}),
                                 ring, never_);
  ASSERT_TRUE(keys.ok()) << keys.error().display();
  // Class 9 was listed first, but the map puts class 3 ahead of it, so "a" at epoch 7 is requested
  // before "b" at epoch 4.
  EXPECT_EQ(ring.calls(), (std::vector<std::string>{"a@7", "b@4"}));
  ASSERT_EQ(keys->size(), 2u);
  ASSERT_NE(keys->find(EntityId(3), 7), nullptr);
  EXPECT_EQ(keys->find(EntityId(3), 7)->bytes()[0], 1);
  EXPECT_EQ(keys->find(EntityId(9), 4)->bytes()[0], 2);
  EXPECT_EQ(keys->find(EntityId(3), 6), nullptr);  // earlier epochs are never asked for
}

TEST_F(ClassKeysTest, AKeyringErrorOnlyLeavesThatClassWithoutKey) {
  ScriptedKeyring ring({{"a", 1}, {"c", 3}});
  auto keys =
      ClassKeys::resolve(classes({make_class(EntityId(1), "a", 1), make_class(EntityId(2), "missing", 1),
                                  make_class(EntityId(3), "c", 1)}),
                         ring, never_);
  ASSERT_TRUE(keys.ok());
  // "missing" is not in the script, so the keyring answers with an error; resolve still goes on to
  // "c" and succeeds.
  EXPECT_EQ(ring.calls(), (std::vector<std::string>{"a@1", "missing@1", "c@1"}));
  EXPECT_NE(keys->find(EntityId(1), 1), nullptr);
  EXPECT_EQ(keys->find(EntityId(2), 1), nullptr);
  EXPECT_NE(keys->find(EntityId(3), 1), nullptr);
}

TEST_F(ClassKeysTest, EmptyKeyIdFailsTheWholeCallAndWipesGatheredKeys) {
  ScriptedKeyring ring({{"a", 1}, {"b", 2}, {"c", 3}});
  auto keys = ClassKeys::resolve(classes({make_class(EntityId(1), "a", 1), make_class(EntityId(2), "b", 1),
                                          make_class(EntityId(3), "", 1), make_class(EntityId(4), "c", 1)}),
                                 ring, never_);
  // The failed result is still alive when the wipes are counted below, so the keys must be gone by
  // the time resolve returns, not when its result is destroyed.
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().display(), "key identity must not be empty");
  // Stopped at the empty id: nothing asked past it.
  EXPECT_EQ(ring.calls(), (std::vector<std::string>{"a@1", "b@1"}));
  // Both keys gathered before it were released and zeroed.
  EXPECT_EQ(g_wipes, 2);
  EXPECT_EQ(g_dirty, 0);
}

TEST_F(ClassKeysTest, NoClassesNoCalls) {
  ScriptedKeyring ring({});
  auto keys = ClassKeys::resolve({}, ring, never_);
  ASSERT_TRUE(keys.ok());
  EXPECT_TRUE(keys->empty());
  EXPECT_TRUE(ring.calls().empty());
}

TEST_F(ClassKeysTest, KeysAreWipedWithTheLastHolder) {
  ScriptedKeyring ring({{"a", 1}});
  {
    auto keys = ClassKeys::resolve(classes({make_class(EntityId(1), "a", 1)}), ring, never_).value();
    ClassKeys copy = keys;  // shares the key
    { auto drop = std::move(keys); }
    // The moved-to holder has already been destroyed, but copy still shares the key, so nothing is
    // wiped until the block ends.
    EXPECT_EQ(g_wipes, 0);
  }
  EXPECT_EQ(g_wipes, 1);
  EXPECT_EQ(g_dirty, 0);
}

}  // namespace
}  // namespace tolvek_db
