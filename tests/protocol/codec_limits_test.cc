// Hostile sizes: nesting far deeper than the reader accepts, and declared
// counts far larger than the payload, must fail cleanly, without exhausting
// the stack and without allocating on the count's word.
//
// This file replaces the global operator new/delete of the test binary with
// a counting pair (malloc and free underneath) so that a test can watch the
// largest single allocation made while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "protocol/codec.h"
#include "protocol/codec_test_util.h"
#include "protocol/codec_writer.h"
#include "protocol/payload_builder.h"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_total{0};

void* counted_alloc(std::size_t n) {
  if (g_watching.load(std::memory_order_relaxed)) {
    g_total.fetch_add(n, std::memory_order_relaxed);
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every unaligned form is replaced, so that no allocation of one kind is
// released by a function of another (the sanitizers check that).
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tolvek_protocol {
namespace {

using testing::error_text;
using testing::PayloadBuilder;
using testing::unhex;
using tolvek_edn::Edn;
using tolvek_edn::kMaxNestingDepth;

// Watches allocations for its lifetime.
class AllocationWatch {
 public:
  AllocationWatch() {
    g_largest = 0;
    g_total = 0;
    g_watching = true;
  }
  ~AllocationWatch() { g_watching = false; }
  std::size_t largest() const { return g_largest; }
  std::size_t total() const { return g_total; }
};

// `depth` vectors of one element each around a nil.
std::vector<uint8_t> nested_vectors(std::size_t depth) {
  std::vector<uint8_t> out;
  out.reserve(depth * 2 + 1);
  for (std::size_t i = 0; i < depth; ++i) {
    out.push_back(0xA1);
    out.push_back(0x01);
  }
  out.push_back(0x00);
  return out;
}

TEST(CodecLimitsTest, NestingUpToTheBoundDecodes) {
  auto got = decode_edn(nested_vectors(kMaxNestingDepth));
  ASSERT_TRUE(got.ok()) << error_text(got);
  EXPECT_FALSE(got->exceeds_depth(kMaxNestingDepth));
  EXPECT_TRUE(got->exceeds_depth(kMaxNestingDepth - 1));
}

TEST(CodecLimitsTest, NestingBeyondTheBoundFails) {
  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
  };
  std::vector<uint8_t> tags;
  for (std::size_t i = 0; i < 1000000; ++i) {
    tags.push_back(0xA4);
    tags.push_back(i == 0 ? 0x00 : 0x01);
    if (i == 0) tags.push_back(0x00);  // the empty tag text, then number 1
  }
  tags.push_back(0x00);
  std::vector<uint8_t> maps;
  for (std::size_t i = 0; i < 1000000; ++i) {
    maps.push_back(0xA2);
    maps.push_back(0x01);
    maps.push_back(0x00);  // key nil, value the next map
  }
  maps.push_back(0x00);
  const Case cases[] = {
      {"one level too deep", nested_vectors(kMaxNestingDepth + 1)},
      {"an empty vector one level too deep",
       [] {
         auto p = nested_vectors(kMaxNestingDepth);
         p.back() = 0xA1;
         p.push_back(0x00);
         return p;
       }()},
      {"1,000,000 vectors", nested_vectors(1000000)},
      {"1,000,000 vectors, truncated",
       [] {
         auto p = nested_vectors(1000000);
         p.pop_back();
         return p;
       }()},
      {"1,000,000 tags", tags},
      {"1,000,000 maps", maps},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(decode_edn(c.payload)), "wire length out of range") << c.name;
}

TEST(CodecLimitsTest, DeepValuesInsideOtherPayloadsFail) {
  PayloadBuilder naming;
  naming.varint(1);
  naming.raw(nested_vectors(1000000));
  EXPECT_EQ(error_text(decode_naming(naming.bytes())), "wire length out of range");
  PayloadBuilder schema;
  schema.varint(0).varint(1).raw(nested_vectors(1000000)).varint(5);
  EXPECT_EQ(error_text(decode_schema(schema.bytes())), "wire length out of range");
}

TEST(CodecLimitsTest, AnyDepthEncodes) {
  // 1,000,000 levels: written without recursion; Edn itself releases the
  // value without recursion.
  Edn v = Edn::Nil();
  for (int i = 0; i < 1000000; ++i) v = (i % 2 == 0) ? Edn::Vector({v}) : Edn::Tagged("t", v);
  const auto bytes = encode_edn(v);
  // 500,000 vectors of 2 bytes, 500,000 tags (the first with a new text).
  EXPECT_EQ(bytes.size(), 500000u * 2 + 500000u * 2 + 2 + 1);
  EXPECT_EQ(error_text(decode_edn(bytes)), "wire length out of range");
}

TEST(CodecLimitsTest, HugeDeclaredCountsAllocateWithinTheCaps) {
  // 2^40 as a 6-byte varint.
  const std::string count = "80 80 80 80 80 20";
  ASSERT_EQ(testing::hex_of(PayloadBuilder().varint(uint64_t{1} << 40).bytes()), count);
  struct Case {
    std::string name;
    std::vector<uint8_t> payload;
    std::size_t cap;  // bytes a count may reserve at most
    tolvek_core::Result<int, CodecError> (*decode)(ByteView);
  };
  const auto edn = [](ByteView b) -> tolvek_core::Result<int, CodecError> {
    TOLVEK_TRY(const Edn v, decode_edn(b));
    return 0;
  };
  const auto datoms = [](ByteView b) -> tolvek_core::Result<int, CodecError> {
    tolvek_core::KeywordInterner interner;
    TOLVEK_TRY(const auto v, decode_datoms(b, interner));
    return 0;
  };
  const auto naming = [](ByteView b) -> tolvek_core::Result<int, CodecError> {
    TOLVEK_TRY(const auto v, decode_naming(b));
    return 0;
  };
  const auto schema = [](ByteView b) -> tolvek_core::Result<int, CodecError> {
    TOLVEK_TRY(const auto v, decode_schema(b));
    return 0;
  };
  const std::size_t edn_cap = kMaxReservedElements * sizeof(Edn);
  const std::size_t map_cap = kMaxReservedElements * sizeof(tolvek_edn::EdnPair);
  const std::size_t datom_cap = kMaxReservedDatoms * sizeof(tolvek_core::Datom);
  const std::size_t timeline_cap = kMaxReservedTimelineEntries * sizeof(tolvek_core::ProtectionChange);
  const Case cases[] = {
      {"vector", unhex("A1 " + count), edn_cap, edn},
      {"list", unhex("A0 " + count), edn_cap, edn},
      {"set", unhex("A3 " + count), edn_cap, edn},
      {"map", unhex("A2 " + count), map_cap, edn},
      {"datoms", unhex(count + " 00"), datom_cap, datoms},
      {"naming", unhex(count + " 61"), edn_cap, naming},
      {"attributes", unhex(count + " 00"), edn_cap, schema},
      {"timeline entries", unhex("FF FF FF FF FF FF FF FF FF 01 02 00 00 00 01 01 " + count + " 00"),
       timeline_cap, schema},
  };
  for (const auto& c : cases) {
    std::string error;
    std::size_t largest = 0;
    std::size_t total = 0;
    {
      AllocationWatch watch;
      auto r = c.decode(c.payload);
      error = r.ok() ? "ok" : r.error().display();
      largest = watch.largest();
      total = watch.total();
    }
    EXPECT_EQ(error, "truncated wire payload") << c.name;
    EXPECT_LE(largest, c.cap) << c.name;
    EXPECT_LE(total, c.cap + 4096) << c.name;
  }
}

// One long text named once and referred to by number many times, in each
// role a text plays: the decoded value holds the text once (a keyword adds
// its own copy), however many values refer to it, and every string, symbol
// and tag made of it points at one buffer.
TEST(CodecLimitsTest, ARecurringTextIsHeldOnce) {
  const std::string text(16 * 1024, 'x');
  constexpr std::size_t kRefs = 10000;
  // Per value: its Edn, its node and the reader's stack, generously.
  const std::size_t bound = 4 * text.size() + kRefs * 256;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> roles;  // codec tags, used in turn
  };
  const Case cases[] = {
      {"strings", {0x71}},
      {"symbols", {0xA5}},
      {"keywords", {0x61}},
      {"tags", {0xA4}},
      {"every role in turn", {0x71, 0xA5, 0xA4, 0x61}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadBuilder b;
    b.vector(kRefs);
    for (std::size_t i = 0; i < kRefs; ++i) {
      const std::uint8_t role = c.roles[i % c.roles.size()];
      b.byte(role).text(text);
      if (role == 0xA4) b.nil();
    }
    const std::vector<std::uint8_t> payload = b.bytes();
    std::size_t total = 0;
    tolvek_core::Result<Edn, CodecError> decoded = Edn::Nil();
    {
      AllocationWatch watch;
      decoded = decode_edn(payload);
      total = watch.total();
    }
    ASSERT_TRUE(decoded.ok()) << error_text(decoded);
    EXPECT_LE(total, bound);
    ASSERT_EQ(decoded->items().size(), kRefs);
    std::set<const void*> buffers;
    std::set<const void*> keywords;
    for (const Edn& v : decoded->items()) {
      switch (v.kind()) {
        case Edn::Kind::Str:
        case Edn::Kind::Symbol:
          EXPECT_EQ(v.text(), text);
          buffers.insert(v.shared_text().data());
          break;
        case Edn::Kind::Tagged:
          EXPECT_EQ(v.tag(), text);
          buffers.insert(v.shared_tag().data());
          break;
        case Edn::Kind::Keyword:
          EXPECT_EQ(v.keyword_value().name, text);
          keywords.insert(&v.keyword_value());
          break;
        default:
          ADD_FAILURE() << v.debug().substr(0, 40);
      }
    }
    EXPECT_LE(buffers.size(), 1u);
    EXPECT_LE(keywords.size(), 1u);
  }
}

TEST(CodecLimitsTest, TheWatchSeesAllocations) {
  std::size_t largest = 0;
  {
    AllocationWatch watch;
    std::vector<char> v(12345);
    largest = watch.largest();
  }
  EXPECT_EQ(largest, 12345u);
}

}  // namespace
}  // namespace tolvek_protocol
