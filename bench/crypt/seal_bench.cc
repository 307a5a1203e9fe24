// Deterministic seal and open of a 64-byte value, with the bare libgcrypt
// call sequence measured beside them as the floor to compare against.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <array>
#include <cstdint>
#include <vector>

#include "crypt/seal.h"

namespace {

using tolvek_crypt::SecretKey;

// The wrapper and the bare libgcrypt runs share these inputs, so their times compare work on the
// same bytes.
const std::vector<std::uint8_t> kKeyBytes(32, 0x5a);
const std::vector<std::uint8_t> kPlaintext(64, 0x33);
const std::vector<std::uint8_t> kAad = {'t', 'o', 'l', 'v', 'e', 'k', '/', 's', 'e', 'a', 'l', '-', 'v', '1',
                                        'k', 0,   0,   0,   1,   0,   0,   0,   0,   0,   0,   0,   42,  4};

void BM_SealDeterministic64(benchmark::State& state) {
  // The key object is made once outside the loop, so its construction is not part of the seal
  // time.
  const auto key = SecretKey::from_bytes(kKeyBytes).value();
  for (auto _ : state) {
    auto sealed = tolvek_crypt::seal_deterministic(key, kAad, kPlaintext);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealDeterministic64);

void BM_OpenDeterministic64(benchmark::State& state) {
  const auto key = SecretKey::from_bytes(kKeyBytes).value();
  const auto sealed = tolvek_crypt::seal_deterministic(key, kAad, kPlaintext).value();
  for (auto _ : state) {
    auto opened = tolvek_crypt::open_deterministic(key, kAad, sealed);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenDeterministic64);

// The same work as one seal, straight against libgcrypt with stack buffers.
void BM_RawGcryptSeal64(benchmark::State& state) {
  // libgcrypt requires this call before its other functions, as it initializes the library; a null
  // argument asks for no minimum version.
  gcry_check_version(nullptr);
  const std::array<std::uint8_t, 12> nonce{};
  // Holds 64 bytes of ciphertext followed by the 16-byte tag, 80 in total.
  std::array<std::uint8_t, 64 + 16> out;
  for (auto _ : state) {
    gcry_cipher_hd_t hd;
    // The handle is opened, keyed and closed in each iteration, so key setup counts towards the
    // floor.
    gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0);
    gcry_cipher_setkey(hd, kKeyBytes.data(), 32);
    gcry_cipher_setiv(hd, nonce.data(), nonce.size());
    gcry_cipher_authenticate(hd, kAad.data(), kAad.size());
    // GCM-SIV derives the tag from the whole plaintext before encrypting, so libgcrypt must be
    // told that the next call carries the last data.
    gcry_cipher_final(hd);
    gcry_cipher_encrypt(hd, out.data(), 64, kPlaintext.data(), 64);
    gcry_cipher_gettag(hd, out.data() + 64, 16);
    gcry_cipher_close(hd);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawGcryptSeal64);

void BM_RawGcryptOpen64(benchmark::State& state) {
  gcry_check_version(nullptr);
  const auto key = SecretKey::from_bytes(kKeyBytes).value();
  // Sealed through the wrapper, whose output is read below as ciphertext in bytes 0 to 63 and tag
  // in bytes 64 to 79.
  const auto sealed = tolvek_crypt::seal_deterministic(key, kAad, kPlaintext).value();
  const std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, 64> out;
  for (auto _ : state) {
    gcry_cipher_hd_t hd;
    gcry_cipher_open(&hd, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM_SIV, 0);
    gcry_cipher_setkey(hd, kKeyBytes.data(), 32);
    gcry_cipher_setiv(hd, nonce.data(), nonce.size());
    gcry_cipher_authenticate(hd, kAad.data(), kAad.size());
    // The tag must be set before decrypting, because GCM-SIV takes its starting counter from it.
    gcry_cipher_set_decryption_tag(hd, sealed.data() + 64, 16);
    gcry_cipher_final(hd);
    // Decryption also compares the tag, so a mismatch shows up in err and no separate check call
    // is needed.
    gcry_error_t err = gcry_cipher_decrypt(hd, out.data(), 64, sealed.data(), 64);
    gcry_cipher_close(hd);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RawGcryptOpen64);

}  // namespace
