/*
 * Runs AES-256-GCM-SIV against published vectors and against damaged input. Each vector is stored
 * as hex, decoded in SetUp, and then used by three tests: sealing must give the listed bytes,
 * opening must give the plaintext back, and flipping a byte must be refused. A separate test
 * covers input too short to hold a tag. Results are a single byte string with the tag at the end,
 * so sealed output is 16 bytes longer than its plaintext.
 */
#include "crypt/gcm_siv.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "hex.h"

namespace tolvek_crypt {
namespace {

using tolvek_crypt_test::hex;
using tolvek_crypt_test::unhex;

// The fields are hex text, two digits to a byte, and an empty string stands for an empty input.
struct Vector {
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* result;  // ciphertext followed by the tag
};

constexpr const char* kKey1 = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kNonce1 = "030000000000000000000000";

// RFC 8452, Appendix C.2 (AEAD_AES_256_GCM_SIV), typed from the RFC.
const Vector kRfc8452[] = {
    {kKey1, kNonce1, "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
    {kKey1, kNonce1, "", "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
    {kKey1, kNonce1, "",
     "0100000000000000000000000000000002000000000000000000000000000000030000000000000000000000000000000400000"
     "0000000"
     "000000000000000000",
     "c2d5160a1f8683834910acdafc41fbb1632d4a353e8b905ec9a5499ac34f96c7e1049eb080883891a4db8caaa1f99dd004d8048"
     "754"
     "0735234e3744512c6f90ce112864c269fc0d9d88c61fa47e39aa08"},
    {kKey1, kNonce1, "01", "0200000000000000", "1de22967237a813291213f267e3b452f02d01ae33e4ec854"},
    {kKey1, kNonce1, "010000000000000000000000", "02000000", "22b3f4cd1835e517741dfddccfa07fa4661b74cf"},
    {kKey1, kNonce1, "010000000000000000000000000000000200", "0300000000000000000000000000000004000000",
     "43dd0163cdb48f9fe3212bf61b201976067f342bb879ad976d8242acc188ab59cabfe307"},
    {"e66021d5eb8e4f4066d4adb9c33560e4f46e44bb3da0015c94f7088736864200", "e0eaf5284d884a0e77d31646", "", "",
     "169fbb2fbf389a995f6390af22228a62"},
    {"bae8e37fc83441b16034566b7a806c46bb91c3c5aedb64a6c590bc84d1a5e269", "e4b47801afc0577e34699b9e",
     "4fbdc66f14", "671fdd", "0eaccb93da9bb81333aee0c785b240d319719d"},
    {"a44102952ef94b02b805249bac80e6f61455bfac8308a2d40d8c845117808235", "5c9e940fea2f582950a70d5a",
     "0da55210cc1c1b0abde3b2f204d1e9f8b06bc47f", "1db2316fd568378da107b52b",
     "8dbeb9f7255bf5769dd56692404099c2587f64979f21826706d497d5"},
    {"3c535de192eaed3822a2fbbe2ca9dfc88255e14a661b8aa82cc54236093bbc23", "688089e55540db1872504e1c",
     "734320ccc9d9bbbb19cb81b2af4ecbc3e72834321f7aa0f70b7282b4f33df23f167541",
     "ced532ce4159b035277d4dfbb7db62968b13cd4eec",
     "626660c26ea6612fb17ad91e8e767639edd6c9faee9d6c7029675b89eaf4ba1ded1a286594"},
};

class Rfc8452Test : public ::testing::TestWithParam<Vector> {
 protected:
  void SetUp() override {
    const Vector& v = GetParam();
    key_bytes_ = unhex(v.key);
    nonce_ = unhex(v.nonce);
    aad_ = unhex(v.aad);
    plaintext_ = unhex(v.plaintext);
    result_ = unhex(v.result);
    // nonce() builds a span of fixed size over this vector, which is undefined if it holds fewer
    // bytes. A fatal failure here keeps the test body from running.
    ASSERT_EQ(nonce_.size(), kNonceSize);
  }
  SecretKey key() const { return SecretKey::from_bytes(key_bytes_).value(); }
  // The span borrows nonce_, so it is valid only while the fixture lives and the vector is not
  // resized.
  std::span<const std::uint8_t, kNonceSize> nonce() const {
    return std::span<const std::uint8_t, kNonceSize>(nonce_.data(), kNonceSize);
  }

  std::vector<std::uint8_t> key_bytes_, nonce_, aad_, plaintext_, result_;
};

TEST_P(Rfc8452Test, SealGivesTheRfcResult) {
  auto sealed = gcm_siv_seal(key(), nonce(), aad_, plaintext_);
  ASSERT_TRUE(sealed.ok()) << sealed.error().display();
  // Both sides are compared as hex so that a failure prints readable bytes.
  EXPECT_EQ(hex(*sealed), hex(result_));
}

TEST_P(Rfc8452Test, OpenRecoversThePlaintext) {
  auto opened = gcm_siv_open(key(), nonce(), aad_, result_);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(hex(*opened), hex(plaintext_));
}

TEST_P(Rfc8452Test, AnyFlippedByteIsRefused) {
  // Every byte of ciphertext and tag, and of the associated data, is covered.
  for (std::size_t i = 0; i < result_.size(); ++i) {
    // Starting from a new copy each time leaves exactly one byte wrong, so an earlier flip cannot
    // be the cause of a refusal.
    auto tampered = result_;
    tampered[i] ^= 0x01;
    auto opened = gcm_siv_open(key(), nonce(), aad_, tampered);
    ASSERT_FALSE(opened.ok()) << "byte " << i;
    EXPECT_EQ(opened.error().display(), "authentication failed");
  }
  // For vectors without associated data this loop does not run, and the flips above and the nonce
  // below carry the test.
  for (std::size_t i = 0; i < aad_.size(); ++i) {
    auto aad = aad_;
    aad[i] ^= 0x80;
    EXPECT_FALSE(gcm_siv_open(key(), nonce(), aad, result_).ok()) << "aad byte " << i;
  }
  // This local hides the nonce() method, which is why the span is built by hand. Index 11 is the
  // last of the twelve nonce bytes.
  auto nonce = nonce_;
  nonce[11] ^= 0x01;
  EXPECT_FALSE(
      gcm_siv_open(key(), std::span<const std::uint8_t, kNonceSize>(nonce.data(), kNonceSize), aad_, result_)
          .ok());
}

// Named by position in the appendix and by the sizes of the inputs.
INSTANTIATE_TEST_SUITE_P(AppendixC2, Rfc8452Test, ::testing::ValuesIn(kRfc8452), [](const auto& info) {
  // Two hex digits make one byte, so "4fbdc66f14" counts as 5.
  const auto bytes = [](const char* hex_text) {
    return std::to_string(std::string_view(hex_text).size() / 2);
  };
  // The index starts at 0 and is shifted by one to match the position in the list. It also keeps
  // names unique when sizes repeat. The eighth vector, for example, becomes
  // Vector8_Aad5_Plaintext3.
  return "Vector" + std::to_string(info.index + 1) + "_Aad" + bytes(info.param.aad) + "_Plaintext" +
         bytes(info.param.plaintext);
});

TEST(GcmSivTest, InputShorterThanATagIsRefused) {
  const auto key = SecretKey::from_bytes(unhex(kKey1)).value();
  const auto nonce = unhex(kNonce1);
  // The sizes are nothing, one byte, and one byte less than the 16-byte tag. No ciphertext length
  // can be derived from them, since subtracting 16 from such an unsigned size would wrap.
  for (std::size_t n : {0, 1, 15}) {
    std::vector<std::uint8_t> sealed(n, 0);
    auto opened =
        gcm_siv_open(key, std::span<const std::uint8_t, kNonceSize>(nonce.data(), kNonceSize), {}, sealed);
    ASSERT_FALSE(opened.ok());
    // Short input reports the same kind as a wrong tag, so callers have a single refusal to
    // handle.
    EXPECT_EQ(opened.error().kind(), CryptError::Kind::Authentication);
  }
}

}  // namespace
}  // namespace tolvek_crypt
