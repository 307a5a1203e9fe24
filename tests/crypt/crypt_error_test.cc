/*
 * Pins the wording of the encryption and key errors, and what a key identity accepts. Each table
 * row pairs an error with its display text, meant for messages, and its debug text, which names
 * the kind and its arguments. Key identities appear inside several of the errors, so their own
 * quoting rules are tested last.
 */
#include "crypt/crypt_error.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvek_crypt {
namespace {

// Needs non-empty text, since make() returns an error for an empty one and value() is taken
// without a check.
KeyId key(std::string_view text) { return KeyId::make(text).value(); }

TEST(CryptErrorTest, DisplayAndDebugTexts) {
  struct Case {
    CryptError error;
    std::string display;
    std::string debug;
  };
  using K = CryptError::Kind;
  // The algorithm byte must be printed as a number; streamed as a character, 2 would come out as a
  // control code.
  const Case cases[] = {
      {CryptError(K::KeyLength), "secret key must be exactly 32 bytes", "KeyLength"},
      {CryptError(K::Randomness), "cryptographic randomness is unavailable", "Randomness"},
      {CryptError(K::BadBlobHeader), "invalid encrypted blob header", "BadBlobHeader"},
      {CryptError(K::BadLogHeader), "invalid encrypted log record header", "BadLogHeader"},
      {CryptError::unsupported_algorithm(2), "unsupported encrypted blob algorithm 2",
       "UnsupportedAlgorithm(2)"},
      {CryptError::unsupported_algorithm(255), "unsupported encrypted blob algorithm 255",
       "UnsupportedAlgorithm(255)"},
      {CryptError(K::LengthMismatch), "encrypted blob length does not match its header", "LengthMismatch"},
      {CryptError(K::Encrypt), "encryption failed", "Encrypt"},
      {CryptError(K::Authentication), "authentication failed", "Authentication"},
      {CryptError(K::TooLarge), "plaintext is too large to encrypt", "TooLarge"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(KeyErrorTest, DisplayAndDebugTexts) {
  struct Case {
    KeyError error;
    std::string display;
    std::string debug;
  };
  // Display shows a key identity bare, while debug wraps it in KeyId and quotes. epoch_mismatch
  // takes the epoch found first and the expected one second. A wrapped CryptError keeps its own
  // display text and gains the Crypt(...) shell only in debug.
  const Case cases[] = {
      {KeyError::empty_key_id(), "key identity must not be empty", "EmptyKeyId"},
      {KeyError::no_epoch(key("pii"), 7), "key pii has no material for epoch 7",
       R"(NoEpoch(KeyId("pii"), 7))"},
      {KeyError::no_current_epoch(key("pii")), "key pii has no current epoch",
       R"(NoCurrentEpoch(KeyId("pii")))"},
      {KeyError::bad_wrapped_key(), "wrapped key did not contain a 256-bit key", "BadWrappedKey"},
      {KeyError::unsupported_source(key("vault:x")),
       "key vault:x names a key source this build cannot resolve; file: and env: are always available",
       R"(UnsupportedSource(KeyId("vault:x")))"},
      {KeyError::unreadable(key("file:/k"), "No such file"), "key file:/k could not be read: No such file",
       R"(Unreadable(KeyId("file:/k"), "No such file"))"},
      {KeyError::bad_material(key("env:K")),
       "key env:K does not hold 32 bytes of key material (raw or 64 hex characters)",
       R"(BadMaterial(KeyId("env:K")))"},
      {KeyError::epoch_mismatch(3, 4), "wrapped key uses epoch 3, expected 4", "EpochMismatch(3, 4)"},
      {KeyError::crypt(CryptError(CryptError::Kind::Authentication)), "authentication failed",
       "Crypt(Authentication)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(KeyIdTest, EmptyTextIsRefusedAnythingElseKept) {
  auto empty = KeyId::make("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), KeyError::Kind::EmptyKeyId);
  EXPECT_EQ(empty.error().display(), "key identity must not be empty");

  // A lone space, a second colon-separated form and non-ASCII text are kept byte for byte, so
  // nothing is trimmed, parsed or normalised at this point.
  for (std::string_view text : {" ", "a:b", "file:/etc/key", "ключ"}) {
    auto id = KeyId::make(text);
    ASSERT_TRUE(id.ok()) << text;
    EXPECT_EQ(id->display(), text);
    EXPECT_EQ(id->to_string(), text);
  }
}

TEST(KeyIdTest, DebugQuotesLikeRust) {
  EXPECT_EQ(key("a\"b\\c\n\t\x01").debug(), R"(KeyId("a\"b\\c\n\t\u{1}"))");
  // A single quote stays as it is inside double quotes.
  EXPECT_EQ(key("it's").debug(), R"(KeyId("it's"))");
}

}  // namespace
}  // namespace tolvek_crypt
