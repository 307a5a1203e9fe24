/*
 * Checks what a reader gets for a stored value: the value as stored, the opened plaintext, a
 * redaction token, a hidden marker, a missing-key marker or an error. Two digest tests pin the
 * bytes behind tokens and cache keys; the rest run Hydrator against a small schema owned by the
 * fixture. Sealing uses the protection in force in that schema at the time, so tests that need a
 * value from an earlier state seal it first and change the timeline afterwards. Several tests also
 * read the cache size to see what was remembered.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/blake3.h"
#include "core/encoding.h"
#include "db/hydrator.h"
#include "db/protect.h"
#include "db/protect_digest.h"
#include "protect_fixture.h"

namespace tolvek_db {
namespace {

using namespace tolvek_db_test;
using tolvek_core::LegacyPlaintextPolicy;
using tolvek_core::MissingKeyPolicy;
using tolvek_core::Sealed;
using tolvek_core::Value;
using tolvek_core::ValueType;

std::string hex(std::span<const std::uint8_t> b) { return tolvek_core::to_hex(b); }

TEST(ProtectDigestTest, RedactionTokenGolden) {
  // Reference digests from b3sum over
  // "tolvek/redacted-legacy-v1" || 00..64 || 70 "alice" 00 00  (and "bob").
  ASSERT_EQ(hex(tolvek_core::encode_value(Value::Str("alice"))), "70616c6963650000");
  // The encoding just asserted is 70, then 61 6c 69 63 65 for "alice", then 00 00, and it is the
  // tail of the hashed input. A change in encode_value therefore stops the test there, before it
  // shows up as a digest mismatch.
  EXPECT_EQ(hex(protect::redaction_token(EntityId(100), Value::Str("alice"))),
            "1369f8bfbb80c41847ac0f1177e4e14846b854827fb755a81491699cf06f4067");
  EXPECT_EQ(hex(protect::redaction_token(EntityId(100), Value::Str("bob"))),
            "378ec4cd5051e94baa5fa06c9d102b4236bedc514bddbf05965cc0a6d30d5958");
}

TEST(ProtectDigestTest, CacheKeyGoldenIncludesTheValueType) {
  // b3sum over 00..64 | 00..32 | 00000003 | 06 | 010203.
  const Sealed s{EntityId(50), 3, ValueType::Str,
                 tolvek_core::SharedBytes::copy_of(std::vector<std::uint8_t>{1, 2, 3})};
  // In the hashed input, 64 is attribute 100 and 32 is class 50, both in hex, followed by the
  // epoch, the value type and the body.
  EXPECT_EQ(hex(protect::hydration_cache_key(EntityId(100), s)),
            "36319795182e645f4f872d4cbf2d8905fcf489ab2b4ebabdd3e4ff437046a269");
  Sealed other = s;
  other.vtype = ValueType::Bytes;
  EXPECT_NE(protect::hydration_cache_key(EntityId(100), s),
            protect::hydration_cache_key(EntityId(100), other));
}

class HydratorTest : public ::testing::Test {
 protected:
  // Copies the installed kPii class, changes only the two policies and puts it back, so the key id
  // and epoch 3 stay as base_schema set them. Other classes, such as kOld, keep their own
  // policies.
  void set_policies(MissingKeyPolicy missing, LegacyPlaintextPolicy legacy) {
    auto c = *schema_.class_(kPii);
    c.on_missing_key = missing;
    c.legacy_plaintext = legacy;
    schema_.insert_class(c);
  }
  // Seals with full_keys() whatever keys the test later gives its Hydrator, under the class that
  // protects attr in schema_ at the time of the call.
  Value sealed_str(std::string_view text, EntityId attr = kName) {
    return Value::Sealed(
        protect::seal_value(schema_, full_keys(), attr, Value::Str(text), interner_).value());
  }
  // Passes schema_ on each call, so a policy or timeline change also reaches a Hydrator that was
  // built earlier.
  tolvek_core::Result<Hydrated, ProtectError> hydrate(const Hydrator& h, EntityId attr, const Value& v) {
    return h.hydrate(schema_, interner_, attr, EntityId(1000), v);
  }
  // Builds the expected token: a Sealed value for kPii at epoch 3 whose body is the digest instead
  // of ciphertext. The type is fixed to Str, which fits kName but not kAge.
  Value token_of(const Value& plain, EntityId attr = kName) {
    const auto t = protect::redaction_token(attr, plain);
    return Value::Sealed(Sealed{kPii, 3, ValueType::Str, tolvek_core::SharedBytes::copy_of(t)});
  }

  tolvek_core::Schema schema_ = base_schema();
  tolvek_core::KeywordInterner interner_;
};

// The whole policy space of a currently protected attribute.
TEST_F(HydratorTest, PolicyTable) {
  enum class Stored { Plain, Sealed };
  // AsStored on a sealed row means that the value comes back still sealed. MissingKey is an
  // outcome inside a successful result, not a ProtectError, which is why the loop can assert
  // got.ok() for every row.
  enum class Expect { AsStored, Opened, Token, Hidden, MissingKey };
  struct Row {
    Stored stored;
    bool key;
    MissingKeyPolicy missing;
    LegacyPlaintextPolicy legacy;
    Expect expect;
  };
  using M = MissingKeyPolicy;
  using L = LegacyPlaintextPolicy;
  // Two stored forms, key or no key, three missing-key policies and two legacy policies give 2 * 2
  // * 3 * 2 = 24 rows.
  const Row rows[] = {
      // Legacy plaintext with the key: shown.
      {Stored::Plain, true, M::Redact, L::Redact, Expect::AsStored},
      {Stored::Plain, true, M::Hide, L::Redact, Expect::AsStored},
      {Stored::Plain, true, M::Error, L::Redact, Expect::AsStored},
      {Stored::Plain, true, M::Redact, L::PassThrough, Expect::AsStored},
      {Stored::Plain, true, M::Hide, L::PassThrough, Expect::AsStored},
      {Stored::Plain, true, M::Error, L::PassThrough, Expect::AsStored},
      // Legacy plaintext without the key: PassThrough shows, else the policy.
      {Stored::Plain, false, M::Redact, L::PassThrough, Expect::AsStored},
      {Stored::Plain, false, M::Hide, L::PassThrough, Expect::AsStored},
      {Stored::Plain, false, M::Error, L::PassThrough, Expect::AsStored},
      {Stored::Plain, false, M::Redact, L::Redact, Expect::Token},
      {Stored::Plain, false, M::Hide, L::Redact, Expect::Hidden},
      {Stored::Plain, false, M::Error, L::Redact, Expect::MissingKey},
      // Sealed with the key: opened whatever the policies.
      {Stored::Sealed, true, M::Redact, L::Redact, Expect::Opened},
      {Stored::Sealed, true, M::Hide, L::Redact, Expect::Opened},
      {Stored::Sealed, true, M::Error, L::Redact, Expect::Opened},
      {Stored::Sealed, true, M::Redact, L::PassThrough, Expect::Opened},
      {Stored::Sealed, true, M::Hide, L::PassThrough, Expect::Opened},
      {Stored::Sealed, true, M::Error, L::PassThrough, Expect::Opened},
      // Sealed without the key: the missing-key policy alone.
      {Stored::Sealed, false, M::Redact, L::Redact, Expect::AsStored},
      {Stored::Sealed, false, M::Hide, L::Redact, Expect::Hidden},
      {Stored::Sealed, false, M::Error, L::Redact, Expect::MissingKey},
      {Stored::Sealed, false, M::Redact, L::PassThrough, Expect::AsStored},
      {Stored::Sealed, false, M::Hide, L::PassThrough, Expect::Hidden},
      {Stored::Sealed, false, M::Error, L::PassThrough, Expect::MissingKey},
  };
  const Value plain = Value::Str("alice");
  const Value sealed = sealed_str("alice");
  for (const auto& r : rows) {
    set_policies(r.missing, r.legacy);
    // A new Hydrator for each row starts with an empty cache, so a value opened in a row with the
    // key cannot answer a later row without it.
    const Hydrator h(r.key ? full_keys() : ClassKeys());
    const Value& stored = r.stored == Stored::Plain ? plain : sealed;
    // r must stay a reference into rows: the pointer difference gives the row index that labels
    // failures.
    const std::string row = std::to_string(&r - rows);
    auto got = hydrate(h, kName, stored);
    ASSERT_TRUE(got.ok()) << row << ": " << got.error().display();
    switch (r.expect) {
      case Expect::AsStored:
        EXPECT_EQ(*got, Hydrated::value(stored)) << row;
        break;
      case Expect::Opened:
        EXPECT_EQ(*got, Hydrated::value(plain)) << row;
        break;
      case Expect::Token:
        EXPECT_EQ(*got, Hydrated::value(token_of(plain))) << row;
        break;
      case Expect::Hidden:
        EXPECT_EQ(*got, Hydrated::hidden()) << row;
        break;
      case Expect::MissingKey:
        EXPECT_EQ(*got, Hydrated::missing_key(kPii)) << row;
        break;
    }
  }
}

TEST_F(HydratorTest, NotProtectedNowShowsAnyValueAsStored) {
  const Value sealed = sealed_str("alice");
  // Protection ends at t 9. The value had to be sealed before this, while kName still had a
  // current class to seal under.
  schema_.set_protection(kName, timeline({{1, kPii}, {9, std::nullopt}}));
  const Hydrator h{ClassKeys()};
  for (const Value& v : {Value::Str("x"), sealed}) {
    EXPECT_EQ(hydrate(h, kName, v).value(), Hydrated::value(v));
    EXPECT_EQ(hydrate(h, kPlain, v).value(), Hydrated::value(v));
  }
  EXPECT_EQ(h.cache_size(), 0u);
}

TEST_F(HydratorTest, CurrentClassNotInstalledFails) {
  // base_schema installs only classes 50 and 49, so 77 has no record. Hydration then fails even
  // for plaintext and with keys at hand, instead of falling back to a policy.
  schema_.set_protection(kName, timeline({{1, EntityId(77)}}));
  const Hydrator h(full_keys());
  auto got = hydrate(h, kName, Value::Str("x"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "protection class 77 is not installed");
}

TEST_F(HydratorTest, TokensAreEqualForEqualPlaintextsOfOneAttribute) {
  set_policies(MissingKeyPolicy::Redact, LegacyPlaintextPolicy::Redact);
  // No keys are needed for a token: it depends on the attribute and the plaintext, while its class
  // and epoch come from the current class.
  const Hydrator h{ClassKeys()};
  auto a = hydrate(h, kName, Value::Str("alice")).value();
  auto b = hydrate(h, kName, Value::Str("alice")).value();
  auto c = hydrate(h, kName, Value::Str("bob")).value();
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.get().sealed_class(), kPii);
  EXPECT_EQ(a.get().sealed_epoch(), 3u);
  EXPECT_EQ(a.get().sealed_vtype(), ValueType::Str);
  EXPECT_EQ(a.get().buffer().size(), 32u);
  // The type comes from the attribute record (Long here), Str without one.
  EXPECT_EQ(hydrate(h, kAge, Value::Long(4)).value().get().sealed_vtype(), ValueType::Long);
  EXPECT_EQ(hydrate(h, kNoRecord, Value::Long(4)).value().get().sealed_vtype(), ValueType::Str);
}

TEST_F(HydratorTest, OlderClassValueFollowsTheCurrentClassPolicy) {
  // Sealed under kOld (before kName moved to kPii); no keys at all.
  schema_.set_protection(kName, timeline({{1, kOld}}));
  // With kOld alone in the timeline, this seals under kOld at epoch 1.
  const Value old_sealed = sealed_str("alice");
  schema_.set_protection(kName, timeline({{1, kOld}, {5, kPii}}));
  auto old_cls = *schema_.class_(kOld);
  // The two classes must disagree here. Redact on kOld would return the sealed value as stored, so
  // a hidden result can only come from kPii's Hide.
  old_cls.on_missing_key = MissingKeyPolicy::Redact;
  schema_.insert_class(old_cls);
  set_policies(MissingKeyPolicy::Hide, LegacyPlaintextPolicy::Redact);

  EXPECT_EQ(hydrate(Hydrator{ClassKeys()}, kName, old_sealed).value(), Hydrated::hidden());
  // With kOld's key it opens, although kPii is current.
  ClassKeys old_only;
  // Same epoch and fill byte as kOld's entry in full_keys(), which sealed the value; another byte
  // would make a different key and the open would fail.
  old_only.insert(kOld, 1, shared_key(0x22));
  EXPECT_EQ(hydrate(Hydrator{std::move(old_only)}, kName, old_sealed).value(),
            Hydrated::value(Value::Str("alice")));
}

TEST_F(HydratorTest, OpenFailureWithTheKeyIsAnErrorAndNotCached) {
  const Hydrator h(full_keys());
  const Sealed good = sealed_str("alice").as_sealed();
  auto bytes = std::vector<std::uint8_t>(good.body.span().begin(), good.body.span().end());
  // Flipping one bit of the body is enough to break authentication. Class and epoch stay intact,
  // so the key is still found and the missing-key policy does not apply.
  bytes.back() ^= 1;
  Sealed bad = good;
  bad.body = tolvek_core::SharedBytes::copy_of(bytes);
  auto got = hydrate(h, kName, Value::Sealed(bad));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ProtectError::not_authentic(kPii, 3));
  EXPECT_EQ(h.cache_size(), 0u);
}

// Regression: the cache key must cover the value type. A stored value whose
// header claims another type than the one it was sealed with does not
// authenticate, so it must not be answered from the cache either.
TEST_F(HydratorTest, RelabelledTypeIsNotServedFromTheCache) {
  const Hydrator h(full_keys());
  const Value genuine = sealed_str("alice");
  ASSERT_EQ(hydrate(h, kName, genuine).value(), Hydrated::value(Value::Str("alice")));
  // The entry must exist before the second read; with an empty cache that read would fail to
  // authenticate whatever the cache key covered.
  ASSERT_EQ(h.cache_size(), 1u);

  Sealed relabelled = genuine.as_sealed();
  // Only the type changes. A cache key without it would match the first entry and return "alice".
  relabelled.vtype = ValueType::Bytes;
  auto got = hydrate(h, kName, Value::Sealed(relabelled));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "sealed value for class 50 epoch 3 did not authenticate");
}

TEST_F(HydratorTest, RepeatedReadsHitTheCache) {
  const Hydrator h(full_keys());
  const Value v = sealed_str("alice");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hydrate(h, kName, v).value(), Hydrated::value(Value::Str("alice")));
  EXPECT_EQ(h.cache_size(), 1u);
}

TEST_F(HydratorTest, CacheIsClearedWholesaleAtTheLimit) {
  const Hydrator h(full_keys());
  const ClassKeys keys = full_keys();
  // A failed ASSERT_EQ in here leaves only the lambda, so the loop below would carry on with the
  // next number.
  auto open_long = [&](std::int64_t n) {
    const Value v =
        Value::Sealed(protect::seal_value(schema_, keys, kAge, Value::Long(n), interner_).value());
    ASSERT_EQ(hydrate(h, kAge, v).value(), Hydrated::value(Value::Long(n)));
  };
  // Each number seals to a distinct value and adds one entry. The cache may hold exactly
  // kCacheLimit entries; the next new value empties it before being added, which leaves 1. The
  // value -1 lies outside the filled range, so it cannot be a hit.
  for (std::int64_t n = 0; n < static_cast<std::int64_t>(Hydrator::kCacheLimit); ++n) open_long(n);
  EXPECT_EQ(h.cache_size(), Hydrator::kCacheLimit);
  open_long(-1);  // the 10,001st distinct value
  EXPECT_EQ(h.cache_size(), 1u);
}

TEST_F(HydratorTest, ConcurrentHydrateAgrees) {
  const Hydrator h(full_keys());
  std::vector<Value> sealed;
  for (int i = 0; i < 64; ++i) sealed.push_back(sealed_str("v" + std::to_string(i)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. Everything else is shared by
    // reference and must outlive the threads; schema_ and sealed are not modified while they run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < sealed.size(); ++i) {
          // Starts each thread 7 values further on, from 0 for the first to 49 for the last, so
          // that threads are likely to be reading different values at the same moment.
          const std::size_t k = (i + t * 7) % sealed.size();
          auto got = h.hydrate(schema_, interner_, kName, EntityId(1), sealed[k]);
          if (!got.ok() || *got != Hydrated::value(Value::Str("v" + std::to_string(k)))) ++wrong;
        }
      }
    });
  }
  // Joining first makes the counts below final. 64 values must leave 64 entries, even when several
  // threads opened the same one.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(h.cache_size(), sealed.size());
}

}  // namespace
}  // namespace tolvek_db
