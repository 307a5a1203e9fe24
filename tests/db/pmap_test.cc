#include "db/pmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tolvek_db {
namespace {

using Map = PMap<int>;

// std::map<std::string> orders by char, which is signed here; the map under
// test orders by unsigned byte. The model uses this comparator instead.
struct ByteLess {
  bool operator()(const std::string& a, const std::string& b) const { return compare_bytes(a, b) < 0; }
};
using ByteModel = std::map<std::string, int, ByteLess>;

std::vector<std::pair<std::string, int>> contents(const Map& m) {
  std::vector<std::pair<std::string, int>> out;
  for (auto [k, v] : m) out.emplace_back(std::string(k), v);
  return out;
}

std::vector<std::pair<std::string, int>> contents(const ByteModel& m) { return {m.begin(), m.end()}; }

// Keys chosen to collide: tiny alphabet with 0x00 and 0xFF, prefixes and
// extensions of keys already seen, and long keys sharing heads.
class KeyGen {
 public:
  explicit KeyGen(uint64_t seed) : rng_(seed) {}

  std::string next() {
    static const char kAlphabet[] = {'\x00', '\x01', 'a', 'b', '\x7f', '\x80', '\xfe', '\xff'};
    std::string k;
    switch (seen_.empty() ? 0 : rng_() % 6) {
      case 0:  // short, possibly empty
        for (size_t n = rng_() % 4; n > 0; --n) k.push_back(kAlphabet[rng_() % 8]);
        break;
      case 1: {  // long keys with a shared head, like index keys
        k = std::string(8, '\x00');
        k[7] = static_cast<char>(rng_() % 4);
        for (size_t n = 12 + rng_() % 60; n > 0; --n) k.push_back(kAlphabet[rng_() % 8]);
        break;
      }
      case 2: {  // a proper prefix of a seen key
        const std::string& s = pick();
        k = s.substr(0, s.empty() ? 0 : rng_() % s.size());
        break;
      }
      case 3:  // a seen key extended by an extreme byte
        k = pick() + (rng_() % 2 ? '\x00' : '\xff');
        break;
      case 4:  // 30 arbitrary bytes
        for (int n = 0; n < 30; ++n) k.push_back(static_cast<char>(rng_() & 0xFF));
        break;
      default:
        k = pick();
    }
    seen_.push_back(k);
    return k;
  }

  const std::string& pick() { return seen_[rng_() % seen_.size()]; }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> seen_;
};

void expect_same_queries(const Map& m, const ByteModel& model, KeyGen& gen, int queries) {
  for (int q = 0; q < queries; ++q) {
    std::string probe = gen.pick();
    if (q % 3 == 1 && !probe.empty()) probe.pop_back();
    // lower bound
    auto it = m.lower_bound(probe);
    auto mit = model.lower_bound(probe);
    if (mit == model.end()) {
      EXPECT_TRUE(it == m.end());
    } else {
      ASSERT_FALSE(it == m.end());
      EXPECT_EQ(it.key(), mit->first);
      EXPECT_EQ(it.value(), mit->second);
    }
    // exact lookup
    const int* found = m.find(probe);
    auto exact = model.find(probe);
    EXPECT_EQ(found != nullptr, exact != model.end());
    if (found != nullptr && exact != model.end()) {
      EXPECT_EQ(*found, exact->second);
    }
    // prefix scan (short prefixes too, to cover long runs)
    std::string pre = probe.substr(0, q % 4 == 0 ? std::min<size_t>(probe.size(), 1) : probe.size());
    std::vector<std::pair<std::string, int>> got, want;
    for (auto [k, v] : m.prefix(pre)) got.emplace_back(std::string(k), v);
    for (auto w = model.lower_bound(pre); w != model.end() && w->first.starts_with(pre); ++w)
      want.push_back(*w);
    EXPECT_EQ(got, want) << "prefix size " << pre.size();
  }
}

TEST(PMapTest, RandomEditsMatchModelAndOldVersionsStayIntact) {
  KeyGen gen(20240611);
  Map m;
  ByteModel model;
  std::vector<std::pair<Map, ByteModel>> kept;
  size_t tallest = 0;
  const int kOps = 16000;
  for (int op = 0; op < kOps; ++op) {
    // Grow, then shrink (exercising merges), then churn.
    const int insert_pct = op < 2 * kOps / 5 ? 90 : (op < 4 * kOps / 5 ? 10 : 50);
    if (static_cast<int>(gen.rng()() % 100) < insert_pct) {
      std::string k = gen.next();
      m = m.insert(k, op);
      model[k] = op;
    } else {
      // Mostly keys that are present; sometimes absent ones.
      std::string k = gen.rng()() % 4 == 0 ? gen.next() : gen.pick();
      if (auto near = model.lower_bound(k); near != model.end() && k.size() % 4 != 0) k = near->first;
      m = m.erase(k);
      model.erase(k);
    }
    ASSERT_EQ(m.size(), model.size());
    tallest = std::max(tallest, m.height());
    if (op % 1000 == 999) {
      ASSERT_TRUE(m.check_invariants()) << "op " << op;
      kept.emplace_back(m, model);
    }
  }
  ASSERT_EQ(contents(m), contents(model));
  EXPECT_GE(tallest, 3u);  // internal nodes split and merged too
  EXPECT_LT(kept[4 * kept.size() / 5 - 1].first.size(), kept[2 * kept.size() / 5 - 1].first.size() / 3);
  for (const auto& [old, old_model] : kept) {
    ASSERT_TRUE(old.check_invariants());
    ASSERT_EQ(old.size(), old_model.size());
    ASSERT_EQ(contents(old), contents(old_model));
    expect_same_queries(old, old_model, gen, 40);
  }
}

// Nodes search on packed key heads drawn from the first 32 bytes of their
// keys. These keys defeat the heads in each way they can: a long shared
// prefix puts every difference past the window, zero bytes look like a
// missing byte, and keys that differ early arrive after a node picked its
// head positions from keys that differ late. Every lookup must still agree
// with the model, for probes present, absent and in between.
TEST(PMapTest, SearchesAgreeWithModelWhereHeadsCannotDecide) {
  std::mt19937_64 rng(42);
  const std::string shared(40, 'p');
  auto make_key = [&](uint64_t r) {
    std::string k;
    switch (r % 5) {
      case 0:  // differs only past the window
        k = shared + std::to_string(r % 997);
        break;
      case 1:  // differs only in trailing zero bytes
        k = std::string("z") + std::string(r % 40, '\0');
        break;
      case 2:  // index-like: a shared word, then one late varying byte, then an early one
        k = std::string(7, '\x01') + static_cast<char>(r % 3) + std::string(8, '\0') +
            static_cast<char>((r >> 8) % 251) + std::string(3, 'v');
        break;
      case 3:  // differs at one position inside the window
        k = std::string(20, 'm');
        k[(r >> 4) % 20] = static_cast<char>((r >> 12) & 0xFF);
        break;
      default:  // short keys anywhere
        k = std::string(1 + (r >> 3) % 3, static_cast<char>((r >> 9) & 0xFF));
    }
    return k;
  };
  Map m;
  ByteModel model;
  std::vector<Map> versions;
  for (int step = 0; step < 6000; ++step) {
    std::string k = make_key(rng());
    if (rng() % 4 == 0) {
      m = m.erase(k);
      model.erase(k);
    } else {
      m = m.insert(k, step);
      model[k] = step;
    }
    if (step % 500 == 0) {
      ASSERT_TRUE(m.check_invariants()) << "step " << step;
      versions.push_back(m);
    }
  }
  ASSERT_TRUE(m.check_invariants());
  ASSERT_EQ(contents(m), contents(model));
  for (int q = 0; q < 4000; ++q) {
    std::string probe = make_key(rng());
    if (q % 3 == 1 && !probe.empty()) probe.pop_back();
    if (q % 5 == 2) probe.push_back(static_cast<char>(rng() & 0xFF));
    const int* found = m.find(probe);
    auto exact = model.find(probe);
    ASSERT_EQ(found != nullptr, exact != model.end()) << "probe size " << probe.size();
    if (found != nullptr) {
      EXPECT_EQ(*found, exact->second);
    }
    auto lb = m.lower_bound(probe);
    auto mlb = model.lower_bound(probe);
    ASSERT_EQ(lb == m.end(), mlb == model.end());
    if (mlb != model.end()) {
      EXPECT_EQ(lb.key(), mlb->first);
    }
    auto ub = m.upper_bound(probe);
    auto mub = model.upper_bound(probe);
    ASSERT_EQ(ub == m.end(), mub == model.end());
    if (mub != model.end()) {
      EXPECT_EQ(ub.key(), mub->first);
    }
    auto fl = m.floor(probe);
    if (mub == model.begin()) {
      EXPECT_TRUE(fl == m.end());
    } else {
      ASSERT_FALSE(fl == m.end());
      EXPECT_EQ(fl.key(), std::prev(mub)->first);
    }
  }
  for (const Map& v : versions) EXPECT_TRUE(v.check_invariants());
}

// Splitting full leaves and internal nodes of a bulk-built map copies their
// heads; the copies must stay correct for every later search and edit.
TEST(PMapTest, InsertsIntoFullBulkBuiltNodesKeepSearchesRight) {
  Map::Builder b;
  ByteModel model;
  for (int i = 0; i < 20000; ++i) {
    std::string k = "e" + std::to_string(1000000 + i * 10);
    b.push_back(k, i);
    model[k] = i;
  }
  const Map base = b.finish();
  Map m = base;
  std::mt19937_64 rng(7);
  for (int step = 0; step < 3000; ++step) {
    // Between existing keys, before all of them, and sharing no head bytes.
    std::string k = step % 50 == 0 ? std::string(1, static_cast<char>(rng() % 100))
                                   : "e" + std::to_string(1000000 + rng() % 200000);
    if (step % 7 == 0) k += "\xff";
    m = m.insert(k, -step);
    model[k] = -step;
  }
  ASSERT_TRUE(m.check_invariants());
  ASSERT_TRUE(base.check_invariants());
  EXPECT_EQ(base.size(), 20000u);
  EXPECT_EQ(contents(m), contents(model));
  for (const auto& [k, v] : model) {
    const int* got = m.find(k);
    ASSERT_NE(got, nullptr) << k;
    EXPECT_EQ(*got, v);
  }
}

// One cursor serves many prefix scans: prefixes in ascending order (where
// it climbs only part of the path), in descending and in random order, and
// prefixes inside, between and beyond the keys, many of them in the last
// leaf (where no separator bounds the cursor's leaf); each scan must equal
// the model's. Keys of several lengths and extreme bytes, in a tree of several
// levels. Hints for the next prefixes, given before a seek and in the middle
// of a scan, must change nothing.
TEST(PMapTest, CursorScansMatchModelInAnyPrefixOrder) {
  KeyGen gen(11);
  ByteModel model;
  Map::Builder b;
  std::vector<std::string> keys;
  for (int i = 0; i < 20'000; ++i) keys.push_back(gen.next());
  std::sort(keys.begin(), keys.end(), ByteLess());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(b.push_back(keys[i], static_cast<int>(i)));
    model[keys[i]] = static_cast<int>(i);
  }
  const Map m = b.finish();
  ASSERT_GE(m.height(), 3u);

  std::vector<std::string> prefixes;
  for (int i = 0; i < 800; ++i) {
    std::string p = gen.pick();
    p = p.substr(0, gen.rng()() % (p.size() + 1));
    if (i % 7 == 0) p.push_back('\xff');
    prefixes.push_back(std::move(p));
  }
  for (size_t i = keys.size() - 150; i < keys.size(); ++i) {
    prefixes.push_back(keys[i]);
    prefixes.push_back(keys[i].substr(0, keys[i].size() / 2));
  }
  std::vector<std::string> ascending = prefixes;
  std::sort(ascending.begin(), ascending.end(), ByteLess());
  std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
  for (const auto* order : {&ascending, &descending, &prefixes}) {
    Map::Cursor c = m.cursor();
    for (size_t k = 0; k < order->size(); ++k) {
      const std::string& pre = (*order)[k];
      const std::string& later = (*order)[(k + 1) % order->size()];
      c.prefetch(later, k % 2 == 0);
      std::vector<std::pair<std::string, int>> got, want;
      for (c.seek(pre); c.valid(); c.next()) {
        got.emplace_back(std::string(c.key()), c.value());
        c.prefetch((*order)[(k + 2) % order->size()], got.size() % 2 == 0);
      }
      for (auto w = model.lower_bound(pre); w != model.end() && w->first.starts_with(pre); ++w)
        want.push_back(*w);
      ASSERT_EQ(got, want) << "prefix size " << pre.size();
    }
  }
}

TEST(PMapTest, CursorOnEmptyMapAndAfterItsMap) {
  Map::Cursor empty = Map().cursor();
  empty.seek("");
  EXPECT_FALSE(empty.valid());
  Map::Cursor c;
  {
    Map m;
    for (int i = 0; i < 500; ++i) m = m.insert("k" + std::to_string(1000 + i), i);
    c = m.cursor();
  }
  // The cursor holds the version.
  int n = 0;
  for (c.seek("k12"); c.valid(); c.next()) ++n;
  EXPECT_EQ(n, 100);
  c.seek("k1499");
  ASSERT_TRUE(c.valid());
  EXPECT_EQ(c.value(), 499);
  c.next();
  EXPECT_FALSE(c.valid());
}

TEST(PMapTest, EmptyMapAnswersEverything) {
  Map m;
  EXPECT_TRUE(m.begin() == m.end());
  EXPECT_TRUE(m.lower_bound("x") == m.end());
  EXPECT_TRUE(m.floor("x") == m.end());
  EXPECT_TRUE(m.prefix("").empty());
  EXPECT_EQ(m.find(""), nullptr);
  EXPECT_EQ(m.erase("x").size(), 0u);
  EXPECT_TRUE(m.check_invariants());
  auto it = m.end();
  ++it;
  --it;
  EXPECT_TRUE(it == m.end());
}

TEST(PMapTest, ReplaceKeepsSizeAndEraseOfAbsentKeyShares) {
  Map m = Map().insert("a", 1).insert("b", 2);
  Map r = m.insert("a", 10);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(*r.find("a"), 10);
  EXPECT_EQ(*m.find("a"), 1);
  Map same = m.erase("zz");
  EXPECT_EQ(same.find("b"), m.find("b"));  // the very same leaf
  Map gone = m.erase("a").erase("b");
  EXPECT_TRUE(gone.empty());
  EXPECT_TRUE(gone.check_invariants());
}

TEST(PMapTest, EmptyKeyAndExtremeBytesOrderUnsigned) {
  Map m;
  const std::vector<std::string> sorted = {"",
                                           std::string(1, '\0'),
                                           std::string(2, '\0'),
                                           "\x01",
                                           "\x7f",
                                           "\x80",
                                           "\xff",
                                           std::string("\xff\x00", 2),
                                           "\xff\xff"};
  for (size_t i = sorted.size(); i-- > 0;) m = m.insert(sorted[i], static_cast<int>(i));
  std::vector<std::string> keys;
  for (auto [k, v] : m) keys.emplace_back(k);
  EXPECT_EQ(keys, sorted);
  // A prefix of all 0xFF bytes has no successor key; the scan runs to the end.
  std::vector<std::string> ff;
  for (auto [k, v] : m.prefix("\xff")) ff.emplace_back(k);
  EXPECT_EQ(ff, (std::vector<std::string>{"\xff", std::string("\xff\x00", 2), "\xff\xff"}));
}

TEST(PMapTest, IteratesBothWaysAndStopsAtTheEnds) {
  Map::Builder b;
  for (int i = 0; i < 5000; ++i) b.push_back(std::to_string(100000 + i), i);
  Map m = b.finish();
  std::vector<int> back;
  auto it = m.end();
  while (it != m.begin()) back.push_back((--it).value());
  ASSERT_EQ(back.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(back[i], 4999 - i);
  --it;  // at begin: stays
  EXPECT_TRUE(it == m.begin());
  auto e = m.end();
  ++e;  // at end: stays
  EXPECT_TRUE(e == m.end());
  // floor: greatest key at or below the probe
  EXPECT_EQ(m.floor("100500").value(), 500);
  EXPECT_EQ(m.floor("1005005").value(), 500);
  EXPECT_EQ(m.floor("9").value(), 4999);
  EXPECT_TRUE(m.floor("0") == m.end());
}

TEST(PMapTest, IteratorKeepsItsVersionAlive) {
  std::weak_ptr<int> watch;
  PMap<std::shared_ptr<int>>::Iterator it, last;
  {
    PMap<std::shared_ptr<int>> m;
    for (int i = 0; i < 300; ++i) m = m.insert(std::to_string(1000 + i), std::make_shared<int>(i));
    watch = *m.find("1000");
    it = m.begin();
    last = m.end();
    m = m.erase("1000");
  }
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(*it.value(), 0);
  int n = 0;
  for (; it != last; ++it) ++n;
  EXPECT_EQ(n, 300);
  it = {};
  last = {};
  EXPECT_TRUE(watch.expired());
}

TEST(PMapTest, ValuesAreReleasedWithTheLastVersion) {
  auto token = std::make_shared<int>(7);
  {
    PMap<std::shared_ptr<int>> m;
    std::vector<PMap<std::shared_ptr<int>>> versions;
    for (int i = 0; i < 2000; ++i) {
      m = m.insert(std::to_string(i * 7919 % 2000), token);
      if (i % 97 == 0) versions.push_back(m);
    }
    for (int i = 0; i < 2000; i += 2) m = m.erase(std::to_string(i));
    EXPECT_GT(token.use_count(), 1000);
  }
  EXPECT_EQ(token.use_count(), 1);
}

struct BuildCase {
  size_t n;
  int key_len;
};

class PMapBuildTest : public ::testing::TestWithParam<BuildCase> {};

// Sizes around leaf and internal-node boundaries, short and long keys.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PMapBuildTest,
    ::testing::Values(BuildCase{0, 8}, BuildCase{1, 8}, BuildCase{15, 8}, BuildCase{16, 8}, BuildCase{17, 8},
                      BuildCase{64, 30}, BuildCase{65, 30}, BuildCase{79, 30}, BuildCase{80, 30},
                      BuildCase{64 * 64, 30}, BuildCase{64 * 64 + 1, 3}, BuildCase{64 * 64 + 15, 30},
                      BuildCase{20000, 12}, BuildCase{300, 2000}),
    [](const auto& info) {
      return "Keys" + std::to_string(info.param.n) + "_Length" + std::to_string(info.param.key_len);
    });

std::string numbered_key(size_t i, int len) {
  std::string k(static_cast<size_t>(len), 'k');
  for (int b = 0; b < 8 && b < len; ++b)
    k[static_cast<size_t>(len - 1 - b)] = static_cast<char>((i >> (8 * b)) & 0xFF);
  return k;
}

TEST_P(PMapBuildTest, BulkBuildEqualsInsertingOneByOne) {
  const BuildCase c = GetParam();
  Map::Builder b;
  Map one_by_one;
  for (size_t i = 0; i < c.n; ++i) {
    ASSERT_TRUE(b.push_back(numbered_key(i, c.key_len), static_cast<int>(i)));
    if (c.n <= 5000) one_by_one = one_by_one.insert(numbered_key(i, c.key_len), static_cast<int>(i));
  }
  Map built = b.finish();
  ASSERT_TRUE(built.check_invariants());
  ASSERT_EQ(built.size(), c.n);
  if (c.n <= 5000) {
    EXPECT_EQ(contents(built), contents(one_by_one));
  } else {
    size_t i = 0;
    for (auto [k, v] : built) {
      ASSERT_EQ(k, numbered_key(i, c.key_len));
      ASSERT_EQ(v, static_cast<int>(i));
      ++i;
    }
    EXPECT_EQ(i, c.n);
  }
  // Full bulk-built leaves must split and merge correctly afterwards.
  Map edited = built;
  for (size_t i = 0; i < c.n; i += 3) edited = edited.erase(numbered_key(i, c.key_len));
  for (size_t i = 0; i < c.n; i += 5) edited = edited.insert(numbered_key(i, c.key_len) + "+", -1);
  EXPECT_TRUE(edited.check_invariants());
  EXPECT_EQ(edited.size(), c.n - (c.n + 2) / 3 + (c.n + 4) / 5);
  EXPECT_EQ(built.size(), c.n);
}

TEST(PMapTest, ShrinkingMergesNodesAndLowersTheTree) {
  Map::Builder b;
  std::vector<std::string> keys;
  for (size_t i = 0; i < 20000; ++i) {
    keys.push_back(numbered_key(i * 3, 10));
    b.push_back(keys.back(), static_cast<int>(i));
  }
  Map m = b.finish();
  ASSERT_GE(m.height(), 3u);
  std::mt19937_64 rng(99);
  std::shuffle(keys.begin(), keys.end(), rng);
  ByteModel model;
  for (auto [k, v] : m) model.emplace(std::string(k), v);
  for (size_t i = 0; i < keys.size(); ++i) {
    m = m.erase(keys[i]);
    model.erase(keys[i]);
    if (i % 2500 == 0 || keys.size() - i < 40) {
      ASSERT_TRUE(m.check_invariants()) << i;
      ASSERT_EQ(contents(m), contents(model)) << i;
      // Remaining keys are still reachable by lookup and by seek.
      size_t n = 0;
      for (auto& [k, v] : model) {
        if (n++ % 7 != 0) continue;
        ASSERT_NE(m.find(k), nullptr);
        ASSERT_EQ(m.lower_bound(k).value(), v);
      }
    }
  }
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.height(), 0u);
}

TEST(PMapTest, BuilderRejectsDisorderAndCanLetTheLastBindingWin) {
  Map::Builder b;
  EXPECT_TRUE(b.push_back("b", 1));
  EXPECT_FALSE(b.push_back("b", 2));
  EXPECT_FALSE(b.push_back("a", 3));
  EXPECT_TRUE(b.push_back_or_replace("b", 4));
  EXPECT_TRUE(b.push_back_or_replace("c", 5));
  EXPECT_FALSE(b.push_back_or_replace("a", 6));
  Map m = b.finish();
  EXPECT_EQ(contents(m), (std::vector<std::pair<std::string, int>>{{"b", 4}, {"c", 5}}));
  EXPECT_EQ(b.size(), 0u);  // reusable
}

TEST(PMapTest, Int64KeysGivePredecessorsInNumericOrder) {
  using Instants = PMap<uint64_t, Int64Keys>;
  std::mt19937_64 rng(7);
  std::map<int64_t, uint64_t> model;
  Instants m;
  const int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  for (int64_t k : {kMin, kMax, int64_t{0}, int64_t{-1}, int64_t{1}}) {
    m = m.insert(k, static_cast<uint64_t>(k) + 1);
    model[k] = static_cast<uint64_t>(k) + 1;
  }
  for (int i = 0; i < 3000; ++i) {
    int64_t k = static_cast<int64_t>(rng() % 20000) - 10000;
    if (i % 5 == 0) k = static_cast<int64_t>(rng());
    m = m.insert(k, static_cast<uint64_t>(i));
    model[k] = static_cast<uint64_t>(i);
  }
  ASSERT_TRUE(m.check_invariants());
  std::vector<int64_t> keys;
  for (auto [k, v] : m) keys.push_back(k);
  std::vector<int64_t> want;
  for (auto& [k, v] : model) want.push_back(k);
  ASSERT_EQ(keys, want);
  for (int i = 0; i < 3000; ++i) {
    int64_t x = i < 4 ? std::vector<int64_t>{kMin, kMax, kMin + 1, kMax - 1}[i]
                      : static_cast<int64_t>(rng() % 22000) - 11000;
    auto up = model.upper_bound(x);
    auto f = m.floor(x);
    if (up == model.begin()) {
      EXPECT_TRUE(f == m.end()) << x;
    } else {
      --up;
      ASSERT_FALSE(f == m.end()) << x;
      EXPECT_EQ(f.key(), up->first);
      EXPECT_EQ(f.value(), up->second);
    }
    auto lb = m.lower_bound(x);
    auto mlb = model.lower_bound(x);
    EXPECT_EQ(lb == m.end(), mlb == model.end());
    if (mlb != model.end() && !(lb == m.end())) {
      EXPECT_EQ(lb.key(), mlb->first);
    }
  }
}

}  // namespace
}  // namespace tolvek_db
