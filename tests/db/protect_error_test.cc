/*
 * Pins the exact display text of ProtectError values through a table of errors and expected
 * strings, compared in one loop.
 */
#include "db/protect_error.h"

#include <gtest/gtest.h>

namespace tolvek_db {
namespace {

using tolvek_core::EntityId;

TEST(ProtectErrorTest, DisplayTexts) {
  // Ids and epochs differ within a row where both appear, so swapped arguments would show in the
  // text. In the last row 4398046511111 is 2^42 + 7; cut to 32 bits it would print as 7.
  const std::pair<ProtectError, std::string> cases[] = {
      {ProtectError::not_protected(EntityId(100)), "attribute 100 is not protected"},
      {ProtectError::class_not_installed(EntityId(50)), "protection class 50 is not installed"},
      {ProtectError::no_key(EntityId(50), 3), "no key for protection class 50 at epoch 3"},
      {ProtectError::not_authentic(EntityId(50), 3),
       "sealed value for class 50 epoch 3 did not authenticate"},
      {ProtectError::entity_scope(EntityId(50)),
       "protection class 50 uses :db.protect.scope/entity, which this build cannot seal"},
      {ProtectError::plaintext(tolvek_core::SealPlaintextError::Nested()),
       "seal plaintext: sealed values cannot nest"},
      {ProtectError::value_type_mismatch(EntityId(100), tolvek_core::ValueType::Str),
       "attribute 100 holds Str values; this one is not"},
      {ProtectError::never_sealed(EntityId(100), EntityId(49)),
       "attribute 100 was never sealed under class 49"},
      {ProtectError::seal_failed(EntityId(50), 3),
       "could not seal a value for class 50 epoch 3: encryption failed"},
      // Entity ids print in decimal, also past 32 bits.
      {ProtectError::not_protected(EntityId::tx_entity(7)), "attribute 4398046511111 is not protected"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every text that differs.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace tolvek_db
