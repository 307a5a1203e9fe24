/*
 * Pins the exact bytes of index keys and the way back from them. One sample datom is written out
 * as hex pieces for E, A, V and W, which join() puts in each index's order; malformed keys come
 * from cutting, replacing or adding pieces. Further tests cover the range of tx that W can hold,
 * and datoms shared by reference.
 */
#include "core/datom.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/test_bytes.h"

namespace tolvek_core {
namespace {

using testing::hex;
using testing::to_hex;

const Datom kDatom{EntityId(0x0102), EntityId(0x0A), Value::Long(0), EntityId::tx_entity(5), true};
// E, A, V, W pieces of kDatom.
constexpr std::string_view kE = "00 00 00 00 00 00 01 02";
constexpr std::string_view kA = "00 00 00 00 00 00 00 0A";
constexpr std::string_view kV = "20 80 00 00 00 00 00 00 00";
// (0x40000000005 << 1) | 1
constexpr std::string_view kW = "00 00 08 00 00 00 00 0B";

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    // The single space matters: the joined text is compared with to_hex output as it stands.
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

TEST(DatomKeyTest, LayoutsOfTheFourIndexes) {
  const struct {
    Index index;
    std::string full;
    std::string current;
  } cases[] = {
      {Index::Eavt, join({kE, kA, kV, kW}), join({kE, kA, kV})},
      {Index::Aevt, join({kA, kE, kV, kW}), join({kA, kE, kV})},
      {Index::Avet, join({kA, kV, kE, kW}), join({kA, kV, kE})},
      {Index::Vaet, join({kV, kA, kE, kW}), join({kV, kA, kE})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(kDatom.key(c.index)), c.full);
    // The current-state key is the full key without its last eight bytes, W.
    std::vector<uint8_t> cur;
    kDatom.current_key_into(c.index, cur);
    EXPECT_EQ(to_hex(cur), c.current);
    std::string s;
    kDatom.key_into(c.index, s);
    EXPECT_EQ(to_hex(as_bytes_span(s)), c.full);
    auto back = Datom::from_key(c.index, hex(c.full));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, kDatom);
  }
}

TEST(DatomKeyTest, RetractionClearsTheLowBitOfW) {
  Datom d = kDatom;
  d.added = false;
  const auto key = d.key(Index::Eavt);
  // W is tx shifted left by one with `added` in the low bit, so 0B becomes 0A while tx stays the
  // same. The assertion and the retraction of a fact in one tx differ only in that bit.
  EXPECT_EQ(to_hex(std::span<const uint8_t>(key).last(8)), "00 00 08 00 00 00 00 0A");
  EXPECT_EQ(*Datom::from_key(Index::Eavt, key), d);
}

TEST(DatomKeyTest, MalformedKeysFailWithExactTexts) {
  // Each byte takes three characters with its space, so cutting 7 * 3 from this 33-byte key leaves
  // 26 bytes, ending in the first byte of W.
  const std::string eavt = join({kE, kA, kV, kW});
  const std::string vaet = join({kV, kA, kE, kW});
  const std::string avet = join({kA, kV, kE, kW});
  const struct {
    Index index;
    std::string key;
    std::string_view error;
  } cases[] = {
      {Index::Eavt, eavt + " 00", "trailing bytes after sortable value"},
      {Index::Vaet, vaet + " FF", "trailing bytes after sortable value"},
      {Index::Eavt, eavt.substr(0, eavt.size() - 7 * 3), "truncated sortable value"},  // 7 bytes of W missing
      {Index::Eavt, join({kE, "00 00 00 00 00 00 00"}), "truncated sortable value"},   // 15 bytes
      {Index::Aevt, "", "truncated sortable value"},
      {Index::Eavt, join({kE, kA}), "truncated sortable value"},  // no value
      {Index::Avet, "00 00 00 00 00 00 00", "truncated sortable value"},
      {Index::Avet, join({kA, kV, "00 00 00"}), "truncated sortable value"},  // E cut short
      {Index::Avet, avet.substr(0, avet.size() - 3), "truncated sortable value"},
      {Index::Vaet, join({kV, kA}), "truncated sortable value"},  // no E
      {Index::Vaet, "", "truncated sortable value"},
      {Index::Eavt, join({kE, kA, "15", kW}), "unknown value tag 0x15"},
      {Index::Vaet, join({"70 C3 00 00", kA, kE, kW}), "invalid UTF-8 string"},
      {Index::Avet, join({kA, "70 61 00 01", kE, kW}), "invalid escaped bytes"},
  };
  for (const auto& c : cases) {
    auto r = Datom::from_key(c.index, hex(c.key));
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error().display(), c.error) << c.key;
  }
}

TEST(DatomKeyTest, TxMustFitTheTransactionWord) {
  EXPECT_TRUE(tx_fits_key(EntityId::tx_entity((uint64_t{1} << 42) - 1)));
  EXPECT_TRUE(tx_fits_key(EntityId((uint64_t{1} << 63) - 1)));
  // W has 63 bits for tx: shifting 2^63 left by one would drop its only set bit and leave 0.
  EXPECT_FALSE(tx_fits_key(EntityId(uint64_t{1} << 63)));
  // The largest tx that fits still round-trips.
  Datom d = kDatom;
  // With `added` set, W is all ones here, the highest value it can take.
  d.tx = EntityId((uint64_t{1} << 63) - 1);
  EXPECT_EQ(*Datom::from_key(Index::Aevt, d.key(Index::Aevt)), d);
  // Its current-state key has no W and needs no check.
  d.tx = EntityId(UINT64_MAX);
  std::vector<uint8_t> cur;
  d.current_key_into(Index::Eavt, cur);
  // Eight bytes each for E and A, then V as a tag byte and eight bytes for the Long.
  EXPECT_EQ(cur.size(), 16u + 9u);
}

TEST(DatomKeyDeathTest, KeyOfAnOversizedTxAborts) {
  Datom d = kDatom;
  // The smallest tx that does not fit. key() ends the process instead of returning a key with a
  // wrong W; EXPECT_DEATH runs it in a child process, so the other tests go on.
  d.tx = EntityId(uint64_t{1} << 63);
  EXPECT_DEATH((void)d.key(Index::Eavt), "does not fit an index key");
}

TEST(DatomTest, SharedReferences) {
  DatomRef d = std::make_shared<const Datom>(kDatom);
  DatomRef copy = d;
  // Compares addresses: copying the reference shares the datom instead of copying it.
  EXPECT_EQ(copy.get(), d.get());
  EXPECT_EQ(*copy, kDatom);
}

}  // namespace
}  // namespace tolvek_core
