/*
 * Checks deterministic sealing from the outside: the bytes equal a GCM-SIV seal under an all-zero
 * nonce, the output is 16 bytes longer than the plaintext, and opening gives back the plaintext or
 * one fixed error text. The fixture holds a key, associated data and a plaintext; the refusal test
 * seals them once and then opens with one input changed per case. A last test, without the
 * fixture, lets eight threads seal and open the same inputs and compares their results after the
 * join.
 */
#include "crypt/seal.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "hex.h"

namespace tolvek_crypt {
namespace {

using tolvek_crypt_test::hex;
using tolvek_crypt_test::unhex;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class SealTest : public ::testing::Test {
 protected:
  SecretKey key_ = SecretKey::from_bytes(std::vector<std::uint8_t>(32, 0x42)).value();
  std::vector<std::uint8_t> aad_ = bytes("associated");
  std::vector<std::uint8_t> plaintext_ = bytes("a short protected value");
};

TEST_F(SealTest, IsTheGcmSivSealUnderTheZeroNonce) {
  // Pins the fixed nonce: values sealed elsewhere must open here.
  const std::array<std::uint8_t, kNonceSize> zero{};
  EXPECT_EQ(hex(seal_deterministic(key_, aad_, plaintext_).value()),
            hex(gcm_siv_seal(key_, zero, aad_, plaintext_).value()));
}

TEST_F(SealTest, SameInputsSameBytesAndTagLonger) {
  auto a = seal_deterministic(key_, aad_, plaintext_);
  auto b = seal_deterministic(key_, aad_, plaintext_);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), plaintext_.size() + 16);
  // An empty plaintext still yields the 16-byte tag, so 16 is the shortest sealed value.
  EXPECT_EQ(seal_deterministic(key_, aad_, {}).value().size(), 16u);
}

TEST_F(SealTest, OpenRoundTripsIncludingEmpty) {
  for (const auto& pt : {plaintext_, std::vector<std::uint8_t>{}}) {
    auto sealed = seal_deterministic(key_, aad_, pt).value();
    auto opened = open_deterministic(key_, aad_, sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, pt);
  }
}

TEST_F(SealTest, OpenRefusals) {
  const auto sealed = seal_deterministic(key_, aad_, plaintext_).value();
  auto other_key = SecretKey::from_bytes(std::vector<std::uint8_t>(32, 0x43)).value();

  struct Case {
    const char* name;
    const SecretKey* key;
    std::vector<std::uint8_t> aad;
    std::vector<std::uint8_t> sealed;
  };
  // The plaintext has 23 bytes, so the sealed value has 39: byte 3 lies in the ciphertext and the
  // last byte in the tag.
  auto flipped = sealed;
  flipped[3] ^= 0x10;
  auto tag_flipped = sealed;
  tag_flipped.back() ^= 0x01;
  const Case cases[] = {
      {"15 bytes", &key_, aad_, std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 15)},
      {"empty input", &key_, aad_, {}},
      {"ciphertext bit flipped", &key_, aad_, flipped},
      {"tag bit flipped", &key_, aad_, tag_flipped},
      {"other associated data", &key_, bytes("associatee"), sealed},
      {"empty associated data", &key_, {}, sealed},
      {"other key", &other_key, aad_, sealed},
      {"truncated by one", &key_, aad_, std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1)},
  };
  // All cases must give the same text, so the error does not tell a caller which input was wrong.
  for (const auto& c : cases) {
    auto opened = open_deterministic(*c.key, c.aad, c.sealed);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().display(), "authentication failed") << c.name;
  }
}

}  // namespace
}  // namespace tolvek_crypt

namespace tolvek_crypt {
namespace {

// The first calls race to initialise libgcrypt; every thread must still see
// the same sealed bytes (and TSan must see no race).
TEST(SealConcurrencyTest, ConcurrentSealsAgree) {
  const auto key = SecretKey::from_bytes(std::vector<std::uint8_t>(32, 0x42)).value();
  const std::vector<std::uint8_t> aad = {1, 2, 3};
  const std::vector<std::uint8_t> pt(64, 0x33);
  std::vector<std::vector<std::uint8_t>> results(8);
  std::vector<std::thread> threads;
  // The results are sized beforehand and each thread writes only its own slot, so the slots need
  // no lock.
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto sealed = seal_deterministic(key, aad, pt);
        if (!sealed.ok()) return;
        auto opened = open_deterministic(key, aad, *sealed);
        if (!opened.ok() || *opened != pt) return;
        results[t] = *sealed;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  // If all threads failed in their first round, the slots would be equal but empty; the expected
  // 64 + 16 = 80 bytes rule that out.
  EXPECT_EQ(results[0].size(), pt.size() + 16);
}

}  // namespace
}  // namespace tolvek_crypt
