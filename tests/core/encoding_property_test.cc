// Randomized properties of the sortable encoding and index keys, and the
// robustness of every decoder against random and mutated input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/datom.h"
#include "core/encoding.h"
#include "core/seal_plaintext.h"
#include "core/test_bytes.h"
#include "core/value_gen.h"

namespace tolvek_core {
namespace {

using testing::ValueGen;

// Reduces an ordering to -1, 0 or 1, so that comparisons of quite different types can be checked
// with one integer equality.
int sign_of(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// Compares as unsigned bytes, and a key that is a proper prefix of another sorts first.
int byte_order(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return sign_of(std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end()));
}

constexpr Index kIndexes[] = {Index::Eavt, Index::Aevt, Index::Avet, Index::Vaet};

TEST(EncodingPropertyTest, ByteOrderEqualsValueOrderAndDecodingInvertsEncoding) {
  // The seed is a constant, so a failing value can be looked for again with the same generator.
  ValueGen gen(0x5eed);
  std::vector<Value> values;
  for (int i = 0; i < 600; ++i) values.push_back(gen.value());
  std::vector<std::vector<uint8_t>> encoded;
  for (const Value& v : values) {
    encoded.push_back(encode_value(v));
    auto back = decode_value(encoded.back());
    ASSERT_TRUE(back.ok()) << v.debug() << ": " << back.error().display();
    ASSERT_EQ(back->value, v);
    // The whole buffer must be used up, which rules out a decoder that stops early and still
    // returns an equal value.
    ASSERT_EQ(back->consumed, encoded.back().size());
  }
  // Runs over all 600 x 600 ordered pairs, including each value with itself, so both directions
  // and the equal case are covered.
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      const int c = sign_of(values[i] <=> values[j]);
      ASSERT_EQ(byte_order(encoded[i], encoded[j]), c) << values[i].debug() << " vs " << values[j].debug();
      // Equality is checked apart from the ordering because a type can define the two operators
      // separately.
      ASSERT_EQ(values[i] == values[j], c == 0) << values[i].debug() << " vs " << values[j].debug();
    }
  }
}

TEST(EncodingPropertyTest, KeysRoundTripAndSortAsTheirComponents) {
  ValueGen gen(0xda7);
  std::vector<Datom> datoms;
  for (int i = 0; i < 300; ++i) {
    // Few distinct ids so that ties on leading components are common.
    datoms.push_back(Datom{EntityId(gen.below(4)), EntityId(gen.below(4)), gen.value(),
                           EntityId::tx_entity(gen.below(3)), gen.coin()});
  }
  for (Index index : kIndexes) {
    std::vector<std::vector<uint8_t>> keys;
    for (const Datom& d : datoms) {
      keys.push_back(d.key(index));
      auto back = Datom::from_key(index, keys.back());
      ASSERT_TRUE(back.ok()) << d.debug() << ": " << back.error().display();
      ASSERT_EQ(*back, d);
    }
    // Rebuilds the expected sort order from the fields of a datom. A lambda has one return type,
    // so the four indexes share a six-slot tuple; slots an index does not use hold 0, tie in each
    // comparison and have no effect. For Avet the order that remains is a, v, e, w.
    const auto components = [index](const Datom& d) {
      // The added flag is the lowest bit, so within one transaction a retraction sorts just before
      // an addition: raw tx 0x40000000002 gives 0x80000000004 or 0x80000000005. Transaction ids
      // stay below 2^43, so the shift loses nothing.
      const uint64_t w = (d.tx.raw() << 1) | (d.added ? 1 : 0);
      switch (index) {
        case Index::Eavt:
          return std::tuple(d.e.raw(), d.a.raw(), d.v, uint64_t{0}, uint64_t{0}, w);
        case Index::Aevt:
          return std::tuple(d.a.raw(), d.e.raw(), d.v, uint64_t{0}, uint64_t{0}, w);
        case Index::Avet:
          return std::tuple(d.a.raw(), uint64_t{0}, d.v, d.e.raw(), uint64_t{0}, w);
        case Index::Vaet:
          return std::tuple(uint64_t{0}, uint64_t{0}, d.v, d.a.raw(), d.e.raw(), w);
      }
      // None of the four indexes in kIndexes gets here; the return covers the path after the
      // switch.
      return std::tuple(uint64_t{0}, uint64_t{0}, d.v, uint64_t{0}, uint64_t{0}, w);
    };
    for (size_t i = 0; i < datoms.size(); ++i) {
      for (size_t j = 0; j < datoms.size(); ++j) {
        ASSERT_EQ(byte_order(keys[i], keys[j]), sign_of(components(datoms[i]) <=> components(datoms[j])))
            << datoms[i].debug() << " vs " << datoms[j].debug();
      }
    }
  }
}

// Mutations of valid input: the decoders must answer with a value or one of
// their errors, never crash or read out of bounds (this runs under ASan and
// UBSan in CI). A successful decode must be canonical: re-encoding gives the
// consumed bytes back, except that any nonzero Bool byte reads as true.
class DecoderRobustnessTest : public ::testing::Test {
 protected:
  // Works on its own copy and applies one of six changes. The empty checks keep below from being
  // asked for a number under 0 and keep the index inside the buffer.
  std::vector<uint8_t> mutate(std::vector<uint8_t> in) {
    switch (gen_.below(6)) {
      case 0:
        if (!in.empty()) in[gen_.below(in.size())] = static_cast<uint8_t>(gen_.u64());
        break;
      case 1:
        // The new length is below the old one, so this always cuts at least one byte.
        if (!in.empty()) in.resize(gen_.below(in.size()));
        break;
      case 2:
        // The + 1 lets the new byte also land at the very end. Zero gets its own chance because 00
        // starts both the escape and the terminator of Str, Bytes and Sealed.
        in.insert(in.begin() + static_cast<ptrdiff_t>(gen_.below(in.size() + 1)),
                  static_cast<uint8_t>(gen_.coin() ? 0 : gen_.u64()));
        break;
      case 3:
        if (!in.empty()) in.erase(in.begin() + static_cast<ptrdiff_t>(gen_.below(in.size())));
        break;
      case 4:
        // Flipping one bit always changes the byte, whereas the replacement in case 0 can draw the
        // old value again.
        if (!in.empty()) in[gen_.below(in.size())] ^= static_cast<uint8_t>(1u << gen_.below(8));
        break;
      default: {
        in.resize(gen_.below(24));
        for (auto& b : in) b = static_cast<uint8_t>(gen_.u64());
        // Gives 0x10 to 0xA0 in steps of 0x10, the ten value tags, so that random input gets past
        // the tag check more often.
        if (!in.empty() && gen_.coin()) in[0] = static_cast<uint8_t>(0x10 * (1 + gen_.below(10)));
      }
    }
    return in;
  }

  // The caller must have checked that consumed is within the input, since that many bytes of it
  // are read.
  static bool canonical(std::span<const uint8_t> in, size_t consumed, const std::vector<uint8_t>& reencoded) {
    if (reencoded.size() != consumed) return false;
    if (std::memcmp(reencoded.data(), in.data(), consumed) == 0) return true;
    // For example 10 02 decodes as Bool(true) and encodes again as 10 01.
    return in[0] == tag::BOOL && consumed == 2 && reencoded[1] == 1 && in[1] > 1;
  }

  // The test framework builds a new fixture for each test, so each one starts from this seed and
  // with an empty interner.
  ValueGen gen_{0xf022};
  KeywordInterner interner_;
};

TEST_F(DecoderRobustnessTest, DecodeValueOnMutatedEncodings) {
  int ok = 0;
  for (int i = 0; i < 120000; ++i) {
    const std::vector<uint8_t> in = mutate(encode_value(gen_.value()));
    auto r = decode_value(in);
    if (!r.ok()) continue;
    ++ok;
    // Has to come before the canonical check, which reads this many bytes of the input.
    ASSERT_LE(r->consumed, in.size());
    ASSERT_TRUE(canonical(in, r->consumed, encode_value(r->value))) << testing::to_hex(in);
  }
  // Without a lower bound the test would also pass if the decoder refused everything.
  EXPECT_GT(ok, 1000);  // the mutations leave many inputs valid
}

TEST_F(DecoderRobustnessTest, FromKeyOnMutatedKeys) {
  for (int i = 0; i < 80000; ++i) {
    const Index index = kIndexes[gen_.below(4)];
    const Datom d{EntityId(gen_.edge_u64()), EntityId(gen_.edge_u64()), gen_.value(),
                  EntityId::tx_entity(gen_.u64()), gen_.coin()};
    const std::vector<uint8_t> in = mutate(d.key(index));
    auto r = Datom::from_key(index, in);
    if (!r.ok()) continue;
    const auto key = r->key(index);
    // A key has no trailing part to ignore, so a successful decode must account for its full
    // length.
    ASSERT_EQ(key.size(), in.size()) << testing::to_hex(in);
    // Bool keys are held to the size check only, because a changed Bool byte may come back as 01.
    if (r->v.kind() != Value::Kind::Bool) {
      ASSERT_EQ(key, in) << testing::to_hex(in);
    }
  }
}

TEST_F(DecoderRobustnessTest, SealPlaintextOnMutatedPlaintexts) {
  for (int i = 0; i < 80000; ++i) {
    const Value v = gen_.value();
    // Sealed and Keyword values use the sortable encoding here. The other kinds go through
    // encode_seal_plaintext, whose result is dereferenced at once and so must be a success.
    std::vector<uint8_t> in = v.kind() == Value::Kind::Sealed || v.kind() == Value::Kind::Keyword
                                  ? encode_value(v)
                                  : *encode_seal_plaintext(v, interner_);
    in = mutate(std::move(in));
    // Draws 0 to 8, independent of the type of the encoded value, so the declared type often
    // disagrees with the bytes. A successful decode must still have the declared type.
    const auto declared = static_cast<ValueType>(gen_.below(9));
    auto r = decode_seal_plaintext(in, declared, interner_);
    if (r.ok()) {
      ASSERT_EQ(r->value_type(), declared);
    }
  }
  // Interned keywords stayed dense.
  const size_t n = interner_.local_size();
  // With no local keyword, n - 1 would wrap around. With 5 of them the highest id is LOCAL_BASE +
  // 4, and it must resolve.
  if (n > 0) {
    EXPECT_TRUE(interner_.resolve(KeywordInterner::LOCAL_BASE + n - 1).has_value());
  }
}

}  // namespace
}  // namespace tolvek_core
