// Datom and naming payloads, built by hand with the test payload builder.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/codec_test_util.h"
#include "protocol/payload_builder.h"

namespace tolvek_protocol {
namespace {

using testing::error_text;
using testing::PayloadBuilder;
using testing::unhex;
using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Keyword;
using tolvek_core::KeywordInterner;
using tolvek_core::Value;
using tolvek_core::ValueType;

// 2^42 + 7 = 4398046511111, a multi-byte varint that still lies far below 2^63, the first
// transaction entity the default range refuses.
const uint64_t kTx = (uint64_t{1} << 42) | 7;

// Passes the namespace as a present string, so it builds two-part keywords only; a bare one such
// as :x needs std::nullopt.
Keyword kw(const char* ns, const char* name) { return Keyword(std::string(ns), name); }

// The payload is a count followed by that many datoms: entity, attribute, transaction, added byte,
// tagged value. Attributes run upwards from 10 in list order, so the checking loop can derive each
// expected attribute from its index; a datom inserted here must keep that sequence and needs its
// own entry in the expected values.
TEST(DecodeDatomsTest, ReadsEveryValueTag) {
  const std::vector<uint8_t> raw = {0, 1, 255};
  const std::vector<uint8_t> body = {9, 8, 7, 6};
  PayloadBuilder b;
  b.varint(13);
  b.datom(1, 10, kTx, 1).v_bool(2);  // any non-zero byte is true
  b.datom(1, 11, kTx, 0).v_long(-300);
  b.datom(1, 12, kTx, 7).v_double(-0.0);  // an added byte of 7 is an assertion
  b.datom(1, 13, kTx, 1).v_instant(-1);
  // All sixteen bytes differ, so swapped halves or a wrong byte order would change the value.
  b.datom(1, 14, kTx, 1).v_uuid(0x0102030405060708ull, 0x090A0B0C0D0E0F10ull);
  b.datom(1, 15, kTx, 1).v_keyword("x/a");
  b.datom(1, 16, kTx, 1).v_str("x/a");  // shares the keyword's text number
  b.datom(1, 17, kTx, 1).v_bytes(raw);
  // A reference may use all 64 bits, unlike the transaction entity, which has to leave room for
  // the added bit.
  b.datom(1, 18, kTx, 1).v_ref(UINT64_MAX);
  // Type byte 6 must come back as ValueType::Str. The epoch has its top bit set, so it needs the
  // full unsigned 32-bit range.
  b.datom(1, 19, kTx, 1).v_sealed(0x0102030405060708ull, 0xA0B0C0D0u, 6, body);
  b.datom(1, 20, kTx, 1).v_bool(0);
  // A second use of the keyword must give the same id as the first, not a new one.
  b.datom(1, 21, kTx, 1).v_keyword("x/a");
  b.datom(1, 22, kTx, 1).v_keyword("x");
  // Interning :x beforehand shows that decoding reuses an id the caller's interner already holds
  // and adds only what is new.
  KeywordInterner interner;
  const uint64_t existing = interner.intern(Keyword(std::nullopt, "x"));

  auto got = decode_datoms(b.bytes(), interner);
  ASSERT_TRUE(got.ok()) << error_text(got);
  tolvek_core::Sealed sealed;
  sealed.class_ = EntityId(0x0102030405060708ull);
  sealed.epoch = 0xA0B0C0D0u;
  sealed.vtype = ValueType::Str;
  sealed.body = tolvek_core::SharedBytes::copy_of(std::span<const uint8_t>(body));
  // Keyword values carry interner ids, not texts, so the expected id can be looked up only after
  // decoding has interned :x/a.
  const uint64_t xa = *interner.get(kw("x", "a"));
  const Value expected[] = {
      Value::Bool(true),
      Value::Long(-300),
      Value::Double(-0.0),
      Value::Instant(-1),
      Value::Uuid((static_cast<tolvek_core::Uuid128>(0x0102030405060708ull) << 64) | 0x090A0B0C0D0E0F10ull),
      Value::Keyword(xa),
      Value::Str("x/a"),
      Value::Bytes(std::span<const uint8_t>(raw)),
      Value::Ref(EntityId(UINT64_MAX)),
      Value::Sealed(sealed),
      Value::Bool(false),
      Value::Keyword(xa),
      Value::Keyword(existing),
  };
  // Must stop the test on a mismatch, because the loop below indexes the expected values by the
  // decoded size.
  ASSERT_EQ(got->size(), std::size(expected));
  for (size_t i = 0; i < got->size(); ++i) {
    const Datom& d = (*got)[i];
    EXPECT_EQ(d.e, EntityId(1));
    EXPECT_EQ(d.a, EntityId(10 + i));
    EXPECT_EQ(d.tx, EntityId(kTx));
    // Only the datom at index 1 was written with an added byte of 0; the one at index 2, written
    // with 7, must read as added.
    EXPECT_EQ(d.added, i != 1) << i;
    EXPECT_EQ(d.v, expected[i]) << i << ": " << d.v.debug();
  }
  // Comparing with == would treat -0.0 and 0.0 as equal, so the bits are compared to prove that
  // the sign survives.
  EXPECT_EQ(std::bit_cast<uint64_t>((*got)[2].v.as_double().value()), std::bit_cast<uint64_t>(-0.0));
  // :x/a was new (next base id), :x kept its id.
  EXPECT_EQ(xa, existing + 1);
  // Thirteen datoms leave just :x and :x/a: the string "x/a" shares a text number in the payload
  // but interns no keyword.
  EXPECT_EQ(interner.base_size(), 2u);
}

TEST(DecodeDatomsTest, EmptyList) {
  KeywordInterner interner;
  auto got = decode_datoms(unhex("00"), interner);
  ASSERT_TRUE(got.ok()) << error_text(got);
  EXPECT_TRUE(got->empty());
}

TEST(DecodeDatomsTest, Errors) {
  const std::vector<uint8_t> body = {1, 2};
  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    std::string error;
  };
  // Promises three datoms and writes two, so the reader runs out of input where the third should
  // start.
  auto two_of_three = [] {
    PayloadBuilder b;
    b.varint(3).datom(1, 2, kTx, 1).v_long(1).datom(1, 2, kTx, 1).v_long(2);
    return b.bytes();
  };
  // Wraps a single value in a valid count and datom header, so that the error comes from the value
  // bytes the callback appends.
  auto one = [](auto&& value) {
    PayloadBuilder b;
    b.varint(1).datom(1, 2, kTx, 1);
    value(b);
    return b.bytes();
  };
  // Some cases work in pairs or at limits. Sealed type 9 is refused, while type 8 is accepted and
  // only the extra byte after it fails. A sealed value is tag A6, 8 class bytes, 4 epoch bytes, a
  // type byte, then the body's length and bytes; the cut ones end inside one of these. The length
  // 2^64-1 would wrap if added to a read position, yet must report truncation. The EDN tags are
  // unknown here even though decode_edn reads them.
  const Case cases[] = {
      {"empty", {}, "truncated wire payload"},
      {"count promises more", two_of_three(), "truncated wire payload"},
      {"no added byte", unhex("01 01 02 03"), "truncated wire payload"},
      {"no value", unhex("01 01 02 03 01"), "truncated wire payload"},
      {"trailing", unhex("00 00"), "trailing bytes after wire payload"},
      {"sealed type 9", one([&](PayloadBuilder& b) { b.v_sealed(5, 1, 9, body); }),
       "invalid wire field: value type"},
      {"sealed type 8", one([&](PayloadBuilder& b) { b.v_sealed(5, 1, 8, body).byte(0); }),
       "trailing bytes after wire payload"},
      {"sealed short class", one([](PayloadBuilder& b) { b.hex("A6 00 00 00 00 00 00 05"); }),
       "truncated wire payload"},
      {"sealed short epoch", one([](PayloadBuilder& b) { b.hex("A6 00 00 00 00 00 00 00 05 00 00 00"); }),
       "truncated wire payload"},
      {"sealed body past end",
       one([](PayloadBuilder& b) { b.hex("A6 00 00 00 00 00 00 00 05 00 00 00 01 06 03 01 02"); }),
       "truncated wire payload"},
      {"bytes past end", one([](PayloadBuilder& b) { b.hex("81 05 01 02 03 04"); }),
       "truncated wire payload"},
      {"bytes length 2^64-1", one([](PayloadBuilder& b) { b.hex("81 FF FF FF FF FF FF FF FF FF 01 00"); }),
       "truncated wire payload"},
      {"uuid short", one([](PayloadBuilder& b) { b.hex("50 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E"); }),
       "truncated wire payload"},
      {"double short", one([](PayloadBuilder& b) { b.hex("30 BF F0"); }), "truncated wire payload"},
      {"EDN nil is no datom value", one([](PayloadBuilder& b) { b.hex("00"); }), "unknown wire tag 0x0"},
      {"EDN vector is no datom value", one([](PayloadBuilder& b) { b.hex("A1 00"); }),
       "unknown wire tag 0xa1"},
      {"EDN list", one([](PayloadBuilder& b) { b.hex("A0 00"); }), "unknown wire tag 0xa0"},
      {"EDN map", one([](PayloadBuilder& b) { b.hex("A2 00"); }), "unknown wire tag 0xa2"},
      {"EDN set", one([](PayloadBuilder& b) { b.hex("A3 00"); }), "unknown wire tag 0xa3"},
      {"EDN tagged", one([](PayloadBuilder& b) { b.hex("A4 00 01 78 00"); }), "unknown wire tag 0xa4"},
      {"EDN symbol", one([](PayloadBuilder& b) { b.hex("A5 00 01 78"); }), "unknown wire tag 0xa5"},
      {"bad intern", one([](PayloadBuilder& b) { b.hex("71 01"); }), "invalid intern reference 1"},
      {"bad UTF-8", one([](PayloadBuilder& b) { b.hex("71 00 01 80"); }), "invalid UTF-8 string"},
      {"varint 10th byte", unhex("FF FF FF FF FF FF FF FF FF FF"), "wire length out of range"},
      // A transaction word (tx * 2 + added) must fit 64 bits.
      {"tx 2^63", PayloadBuilder().varint(1).datom(1, 2, uint64_t{1} << 63, 1).v_long(1).bytes(),
       "wire length out of range"},
  };
  for (const auto& c : cases) {
    // Each case gets a new interner, since keywords interned before a failure stay in it and would
    // carry over to the next case.
    KeywordInterner interner;
    EXPECT_EQ(error_text(decode_datoms(c.payload, interner)), c.error) << c.name;
  }
}

TEST(DecodeDatomsTest, LargestTransactionEntityIsAccepted) {
  // The word is tx * 2 + added: (2^63 - 1) * 2 + 1 = 2^64 - 1, which just fits. One more, 2^63, is
  // refused in the error cases above.
  const uint64_t tx = (uint64_t{1} << 63) - 1;
  KeywordInterner interner;
  auto got = decode_datoms(PayloadBuilder().varint(1).datom(1, 2, tx, 1).v_long(1).bytes(), interner);
  ASSERT_TRUE(got.ok()) << error_text(got);
  EXPECT_EQ((*got)[0].tx, EntityId(tx));
}

// Datoms that are not to be indexed may carry any transaction entity.
TEST(DecodeDatomsTest, AnyTransactionEntityWhenNotKeyed) {
  // The smallest transaction entity the default range refuses, and the largest 64-bit one.
  for (const uint64_t tx : {uint64_t{1} << 63, ~uint64_t{0}}) {
    KeywordInterner interner;
    auto got = decode_datoms(PayloadBuilder().varint(1).datom(1, 2, tx, 1).v_long(1).bytes(), interner,
                             TxRange::Any);
    ASSERT_TRUE(got.ok()) << error_text(got);
    EXPECT_EQ((*got)[0].tx, EntityId(tx)) << tx;
  }
}

// Decoding interns as it reads and does not roll back, so a caller whose decode fails may still
// find new keywords in its interner.
TEST(DecodeDatomsTest, KeywordsInternedBeforeAnErrorStay) {
  PayloadBuilder b;
  // The second datom ends right after tag 0x40. That tag is known for datom values, so the error
  // is truncation and not an unknown tag.
  b.varint(2).datom(1, 2, kTx, 1).v_keyword("k/one").datom(1, 2, kTx, 1).hex("40");
  KeywordInterner interner;
  EXPECT_EQ(error_text(decode_datoms(b.bytes(), interner)), "truncated wire payload");
  EXPECT_TRUE(interner.get(kw("k", "one")).has_value());
}

// Ids follow first appearance: x/a, x/b, x/a, x/c give 0, 1, 0, 2. The repeat takes no id of its
// own, so four entries leave a base size of 3 and the next id is 3.
TEST(DecodeNamingTest, InternsInListOrderKeepingRepeats) {
  PayloadBuilder b;
  b.varint(4).keyword("x/a").keyword("x/b").keyword("x/a").keyword("x/c");
  auto got = decode_naming(b.bytes());
  ASSERT_TRUE(got.ok()) << error_text(got);
  EXPECT_EQ(got->get(kw("x", "a")), 0u);
  EXPECT_EQ(got->get(kw("x", "b")), 1u);
  EXPECT_EQ(got->get(kw("x", "c")), 2u);
  EXPECT_EQ(got->base_size(), 3u);
  EXPECT_EQ(got->next(), 3u);
}

TEST(DecodeNamingTest, Errors) {
  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    std::string error;
  };
  // The error tells how far an entry got. A string, symbol or vector is a readable EDN value but
  // not a keyword, so the field is invalid, even when the vector holds a keyword. Tag 0x90 belongs
  // to datom values and is not an EDN tag, so it is reported as unknown.
  const Case cases[] = {
      {"empty", {}, "truncated wire payload"},
      {"string", PayloadBuilder().varint(1).str("x/a").bytes(), "invalid wire field: interner keyword"},
      {"keyword then symbol", PayloadBuilder().varint(2).keyword("x/a").symbol("x/a").bytes(),
       "invalid wire field: interner keyword"},
      {"vector of keywords", PayloadBuilder().varint(1).vector(1).keyword("x/a").bytes(),
       "invalid wire field: interner keyword"},
      {"value tag", PayloadBuilder().varint(1).v_ref(5).bytes(), "unknown wire tag 0x90"},
      {"short", PayloadBuilder().varint(2).keyword("x/a").bytes(), "truncated wire payload"},
      {"trailing", PayloadBuilder().varint(1).keyword("x/a").nil().bytes(),
       "trailing bytes after wire payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(decode_naming(c.payload)), c.error) << c.name;
}

// A count of zero is a valid list, whereas a payload with no bytes lacks even the count and fails
// as truncated.
TEST(DecodeNamingTest, EmptyList) {
  auto got = decode_naming(unhex("00"));
  ASSERT_TRUE(got.ok()) << error_text(got);
  EXPECT_EQ(got->base_size(), 0u);
}

}  // namespace
}  // namespace tolvek_protocol
