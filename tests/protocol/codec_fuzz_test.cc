// Randomized runs of every payload decoder over random bytes and over
// mutations of well-formed payloads: each input must decode or fail with a
// CodecError, never crash (run under ASan/UBSan to catch what a crash would
// hide), and what decodes must keep the decoders' promises. A fixed seed
// keeps every run reproducible; TOLVEK_CODEC_FUZZ_ITERATIONS sets the number
// of inputs per decoder for a long run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/byte_mutator.h"
#include "protocol/codec.h"
#include "protocol/edn_gen.h"
#include "protocol/payload_builder.h"

namespace tolvek_protocol {
namespace {

using testing::PayloadBuilder;
using tolvek_edn::Edn;

const int kIterations = [] {
  const char* env = std::getenv("TOLVEK_CODEC_FUZZ_ITERATIONS");
  return env != nullptr ? std::atoi(env) : 20000;
}();

// Tag bytes of both tables, varint continuation and edge bytes.
constexpr char kInteresting[] = {'\x00', '\x01', '\x02', '\x10', '\x20', '\x30', '\x40', '\x50',
                                 '\x61', '\x71', '\x7f', '\x80', '\x81', '\x90', '\xa0', '\xa1',
                                 '\xa2', '\xa3', '\xa4', '\xa5', '\xa6', '\xc3', '\xed', '\xff'};

class Mutator : public tolvek_test::ByteMutator {
 public:
  explicit Mutator(std::uint64_t seed) : ByteMutator(seed, kInteresting, 4, Edits::kAlsoFlipBits) {}
};

std::string as_string(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Maps sorted by key and sets strictly ascending, at every level.
bool canonical(const Edn& v) {
  switch (v.kind()) {
    case Edn::Kind::List:
    case Edn::Kind::Vector:
    case Edn::Kind::Set: {
      const auto items = v.items();
      for (size_t i = 0; i < items.size(); ++i) {
        if (!canonical(items[i])) return false;
        if (v.is(Edn::Kind::Set) && i > 0 && !(items[i - 1].cmp(items[i]) < 0)) return false;
      }
      return true;
    }
    case Edn::Kind::Map: {
      const auto pairs = v.pairs();
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (!canonical(pairs[i].first) || !canonical(pairs[i].second)) return false;
        if (i > 0 && pairs[i].first.cmp(pairs[i - 1].first) < 0) return false;
      }
      return true;
    }
    case Edn::Kind::Tagged:
      return canonical(v.inner());
    default:
      return true;
  }
}

// Seeds and decoding for one decoder; answers whether the input decoded.
template <class Decode>
int run(std::uint64_t seed, const std::vector<std::string>& seeds, Decode decode) {
  Mutator m(seed);
  int decoded = 0;
  for (int i = 0; i < kIterations; ++i) {
    const std::string input =
        i % 5 == 0 ? m.random(64) : m.mutate(seeds[static_cast<size_t>(i) % seeds.size()]);
    if (decode(payload_bytes(input))) ++decoded;
  }
  return decoded;
}

TEST(CodecFuzz, DecodeEdn) {
  testing::EdnGen gen(0xF0220001);
  std::vector<std::string> seeds;
  for (int i = 0; i < 64; ++i) seeds.push_back(as_string(encode_edn(gen.value(3))));
  const int decoded = run(0xF0220002, seeds, [](ByteView in) {
    auto v = decode_edn(in);
    if (!v.ok()) return false;
    EXPECT_TRUE(canonical(*v)) << v->debug();
    // What decodes is canonical: writing and reading it again changes nothing.
    auto again = decode_edn(encode_edn(*v));
    EXPECT_TRUE(again.ok() && *again == *v) << v->debug();
    return true;
  });
  EXPECT_GT(decoded, kIterations / 50);
}

std::vector<std::string> datom_seeds() {
  const std::vector<uint8_t> body = {1, 2, 3};
  const uint64_t tx = (uint64_t{1} << 42) | 3;
  std::vector<std::string> seeds;
  PayloadBuilder a;
  a.varint(6);
  a.datom(1, 10, tx, 1).v_keyword("x/a");
  a.datom(1, 11, tx, 0).v_str("x/a");
  a.datom(2, 12, tx, 1).v_double(-0.0);
  a.datom(2, 13, tx, 1).v_sealed(7, 1, 6, body);
  a.datom(3, 14, tx, 1).v_bytes(body);
  a.datom(3, 15, tx, 1).v_uuid(1, 2);
  seeds.push_back(as_string(a.bytes()));
  PayloadBuilder b;
  b.varint(3)
      .datom(300, 50, tx, 1)
      .v_instant(-5)
      .datom(300, 51, tx, 1)
      .v_ref(9)
      .datom(1, 1, 1, 1)
      .v_long(300);
  seeds.push_back(as_string(b.bytes()));
  seeds.push_back(std::string(1, '\0'));
  return seeds;
}

TEST(CodecFuzz, DecodeDatoms) {
  tolvek_core::KeywordInterner interner;  // shared: it only grows
  const int decoded = run(0xF0220003, datom_seeds(), [&](ByteView in) {
    auto v = decode_datoms(in, interner);
    if (!v.ok()) return false;
    for (const auto& d : *v) {
      EXPECT_TRUE(tolvek_core::tx_fits_key(d.tx));
      if (d.v.kind() == tolvek_core::Value::Kind::Keyword) {
        EXPECT_TRUE(interner.resolve(d.v.as_keyword()).has_value());
      }
      (void)d.key(tolvek_core::Index::Eavt);  // every decoded datom can be indexed
    }
    return true;
  });
  EXPECT_GT(decoded, kIterations / 50);
}

TEST(CodecFuzz, DecodeNaming) {
  std::vector<std::string> seeds = {
      as_string(PayloadBuilder().varint(4).keyword("x/a").keyword("x/b").keyword("x/a").keyword("c").bytes()),
      as_string(PayloadBuilder().varint(0).bytes()),
  };
  const int decoded = run(0xF0220004, seeds, [](ByteView in) {
    auto v = decode_naming(in);
    if (!v.ok()) return false;
    EXPECT_EQ(v->next(), v->base_size());  // ids 0..n-1, none skipped
    return true;
  });
  EXPECT_GT(decoded, kIterations / 50);
}

std::vector<uint8_t> schema_v2() {
  PayloadBuilder b;
  b.versioned(2).varint(2).attribute(100, 6, 0, 1, 3).attribute(101, 8, 1, 0, 0);
  b.varint(2).ident("p/ssn", 100).ident("p/friend", 101);
  b.varint(1).protection_class(7, "kek", 0, 0, 16, 1, 0, 2);
  b.varint(1).varint(100).varint(2).varint(5).varint(7).varint(9).varint(0);
  return b.bytes();
}

TEST(CodecFuzz, DecodeSchema) {
  std::vector<std::string> seeds = {
      as_string(schema_v2()),
      as_string(PayloadBuilder().varint(1).attribute(100, 5, 0, 2, 0xF8).varint(1).ident("a", 100).bytes()),
      as_string(PayloadBuilder().versioned(1).varint(0).varint(0).bytes()),
  };
  const int decoded = run(0xF0220005, seeds, [](ByteView in) {
    auto v = decode_schema(in);
    if (!v.ok()) return false;
    for (const auto& [id, t] : v->schema.protections()) EXPECT_FALSE(t.empty());
    for (const auto& [id, c] : v->schema.classes()) EXPECT_TRUE(!c.padding || *c.padding != 0);
    return true;
  });
  EXPECT_GT(decoded, kIterations / 50);
}

TEST(CodecFuzz, DecodeMetadata) {
  const auto naming = PayloadBuilder().varint(2).keyword("x/a").keyword("p/ssn").bytes();
  std::vector<std::string> seeds = {
      as_string(PayloadBuilder::metadata(schema_v2(), naming)),
      as_string(PayloadBuilder::metadata(PayloadBuilder().varint(0).varint(0).bytes(),
                                         PayloadBuilder().varint(0).bytes())),
  };
  const int decoded = run(0xF0220006, seeds, [](ByteView in) { return decode_metadata(in).ok(); });
  EXPECT_GT(decoded, kIterations / 200);
}

}  // namespace
}  // namespace tolvek_protocol
