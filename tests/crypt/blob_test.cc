/*
 * Checks that encrypted blobs are parsed and opened, and that damaged ones are refused with the
 * right error. A local writer builds containers from a 21-byte header, a 12-byte nonce, the
 * ciphertext and a 16-byte tag, which is 49 bytes on top of the plaintext. Tests then alter a copy
 * and pass it to parse_blob_header and decrypt_blob. Structural faults must be reported by both
 * functions, while faults that only the tag reveals pass the parser and fail in decryption.
 */
#include "crypt/blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypt/gcm_siv.h"
#include "hex.h"

namespace tolvek_crypt {
namespace {

// Appends the low n bytes of v, highest first: 0x01020304 with n = 4 gives 01 02 03 04.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A writer for test containers (the system itself never writes one).
std::vector<std::uint8_t> make_container(const SecretKey& key, std::uint32_t epoch,
                                         const std::vector<std::uint8_t>& plaintext) {
  std::vector<std::uint8_t> out = {'T', 'O', 'L', 'V', 'E', 'K', 'B', '1', 1};
  put_be(out, epoch, 4);
  put_be(out, plaintext.size(), 8);
  const std::array<std::uint8_t, kNonceSize> nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xfe, 0xff};
  // The header is copied before the nonce is appended, so the associated data is exactly the first
  // 21 bytes. Taking the copy later would bind different bytes and decryption would fail.
  const std::vector<std::uint8_t> header(out.begin(), out.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  auto sealed = gcm_siv_seal(key, nonce, header, plaintext).value();
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

void set_length_field(std::vector<std::uint8_t>& blob, std::uint64_t len) {
  // The length starts at offset 13, after eight bytes of magic, one of algorithm and four of
  // epoch. It is big-endian, so i = 0 stores the top byte with a shift of 56.
  for (int i = 0; i < 8; ++i) blob[13 + i] = static_cast<std::uint8_t>(len >> (8 * (7 - i)));
}

class BlobTest : public ::testing::Test {
 protected:
  SecretKey key_ = SecretKey::from_bytes(std::vector<std::uint8_t>(32, 0x17)).value();
  std::vector<std::uint8_t> plaintext_ = {'s', 'e', 'g', 'm', 'e', 'n', 't', ' ', 'b', 'y', 't', 'e', 's'};
  // Members are initialised in declaration order, so key_ and plaintext_ must stay above this one.
  std::vector<std::uint8_t> blob_ = make_container(key_, 0x01020304, plaintext_);
};

TEST_F(BlobTest, ValidContainerParsesAndDecrypts) {
  ASSERT_EQ(blob_.size(), plaintext_.size() + 49);
  auto header = parse_blob_header(blob_);
  ASSERT_TRUE(header.ok()) << header.error().display();
  EXPECT_EQ(header->epoch, 0x01020304u);
  EXPECT_EQ(header->plaintext_len, plaintext_.size());
  auto opened = decrypt_blob(key_, blob_);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(*opened, plaintext_);
}

TEST_F(BlobTest, EmptyPlaintextIs49Bytes) {
  auto blob = make_container(key_, 0, {});
  ASSERT_EQ(blob.size(), 49u);
  auto opened = decrypt_blob(key_, blob);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->empty());
}

TEST_F(BlobTest, EveryFlippedByteFailsAuthentication) {
  // Header bytes other than magic, algorithm and length (those fail earlier
  // checks), then nonce, ciphertext and tag.
  for (std::size_t i = 9; i < blob_.size(); ++i) {
    // A change here would be caught by the length check and give a different error from the one
    // expected below.
    if (i >= 13 && i < 21) continue;  // the length field
    auto tampered = blob_;
    tampered[i] ^= 0x01;
    // The parser has no way to notice a changed epoch, nonce or body. The epoch is still
    // protected, because the header is authenticated as associated data.
    ASSERT_TRUE(parse_blob_header(tampered).ok()) << i;
    auto opened = decrypt_blob(key_, tampered);
    ASSERT_FALSE(opened.ok()) << "byte " << i;
    EXPECT_EQ(opened.error().display(), "authentication failed") << "byte " << i;
  }
}

TEST_F(BlobTest, WrongKeyFailsAuthentication) {
  auto other = SecretKey::from_bytes(std::vector<std::uint8_t>(32, 0x18)).value();
  auto opened = decrypt_blob(other, blob_);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), CryptError::Kind::Authentication);
}

TEST_F(BlobTest, MalformedContainers) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::string text;
  };
  // Applies an edit to a fresh copy of blob_, so that the cases do not affect each other.
  auto with = [&](auto edit) {
    auto b = blob_;
    edit(b);
    return b;
  };
  const std::uint64_t len = plaintext_.size();
  // The rows also fix the order of the checks: size and magic first, then the algorithm, then the
  // length. A 20-byte input is one short of a header, and a bare header with algorithm 2 reports
  // the algorithm although its length is wrong too.
  const Case cases[] = {
      {"empty", {}, "invalid encrypted blob header"},
      {"20 bytes", std::vector<std::uint8_t>(blob_.begin(), blob_.begin() + 20),
       "invalid encrypted blob header"},
      {"wrong magic", with([](auto& b) { b[7] = '2'; }), "invalid encrypted blob header"},
      {"lower-case magic", with([](auto& b) { b[0] = 't'; }), "invalid encrypted blob header"},
      {"algorithm 0", with([](auto& b) { b[8] = 0; }), "unsupported encrypted blob algorithm 0"},
      {"algorithm 2", with([](auto& b) { b[8] = 2; }), "unsupported encrypted blob algorithm 2"},
      {"header only, algorithm 2", with([](auto& b) {
         b.resize(21);
         b[8] = 2;
       }),
       "unsupported encrypted blob algorithm 2"},
      {"one byte longer", with([](auto& b) { b.push_back(0); }),
       "encrypted blob length does not match its header"},
      {"one byte shorter", with([](auto& b) { b.pop_back(); }),
       "encrypted blob length does not match its header"},
      {"length field + 1", with([&](auto& b) { set_length_field(b, len + 1); }),
       "encrypted blob length does not match its header"},
      {"length field - 1", with([&](auto& b) { set_length_field(b, len - 1); }),
       "encrypted blob length does not match its header"},
      {"length field 2^64-1", with([](auto& b) { set_length_field(b, ~std::uint64_t{0}); }),
       "encrypted blob length does not match its header"},
      // A 21-byte blob claiming L = 2^64 - 28: L + 49 wraps to 21 in 64-bit
      // arithmetic, as does 21 - 49; only an overflow-free check refuses it.
      {"length field wraps to size", with([](auto& b) {
         b.resize(21);
         // ~0 is 2^64 - 1, and taking 27 from it leaves 2^64 - 28. Adding 49 gives 2^64 + 21,
         // which wraps to the 21 bytes actually present.
         set_length_field(b, ~std::uint64_t{0} - 27);
       }),
       "encrypted blob length does not match its header"},
      {"header only", std::vector<std::uint8_t>(blob_.begin(), blob_.begin() + 21),
       "encrypted blob length does not match its header"},
  };
  for (const auto& c : cases) {
    auto header = parse_blob_header(c.blob);
    ASSERT_FALSE(header.ok()) << c.name;
    EXPECT_EQ(header.error().display(), c.text) << c.name;
    // Decryption must report the same error as the parser, so a malformed container never shows up
    // as an authentication failure.
    auto opened = decrypt_blob(key_, c.blob);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().display(), c.text) << c.name;
  }
}

TEST_F(BlobTest, UnsupportedAlgorithmCarriesTheByte) {
  auto blob = blob_;
  blob[8] = 2;
  auto header = parse_blob_header(blob);
  ASSERT_FALSE(header.ok());
  EXPECT_EQ(header.error(), CryptError::unsupported_algorithm(2));
  EXPECT_EQ(header.error().algorithm(), 2);
}

}  // namespace
}  // namespace tolvek_crypt
