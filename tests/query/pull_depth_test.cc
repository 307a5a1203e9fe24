// Long reference chains: a pull never recurses on the thread's stack, and
// beyond kMaxPullDepth entities in progress it fails with a clear error.
#include <gtest/gtest.h>

#include <string>

#include "ast_test_text.h"
#include "family_fixture.h"
#include "query/pull/pull.h"

namespace tolvek_query::test {
namespace {

using namespace family;  // NOLINT: entity and attribute names read as the fixture's
using tolvek_core::EntityId;

constexpr uint64_t kChainStart = 100'000;
constexpr uint64_t kLinks = 100'000;
const std::string kTooDeep = "unsupported: pull nested deeper than 4000 entities";

// Entities kChainStart .. kChainStart + kLinks; each one's :node/child (a
// component) refers to the next. Built once: indexing 100,000 datoms is not
// cheap under sanitizers.
const tolvek_db::Db& chain() {
  static const tolvek_db::Db db = [] {
    auto parts = family_parts();
    for (uint64_t i = 0; i < kLinks; ++i)
      parts.add(kChainStart + i, kChild, Value::Ref(EntityId(kChainStart + i + 1)));
    return build(std::move(parts));
  }();
  return db;
}

// The chain entity with `links` links after it.
EntityId links_before_end(uint64_t links) { return EntityId(kChainStart + kLinks - links); }

// How many maps nest along `key` (each level a map whose `key` holds a
// one-element vector).
size_t levels(const Edn& result, const Edn& key) {
  size_t n = 0;
  const Edn* at = &result;
  while (at->is(Edn::Kind::Map)) {
    ++n;
    const Edn* next = at->get(key);
    if (next == nullptr || !next->is(Edn::Kind::Vector) || next->items().empty()) break;
    at = &next->items()[0];
  }
  return n;
}

std::string error_of(const char* pattern, EntityId from = EntityId(kChainStart)) {
  auto r = pull::pull_with(chain(), edn(pattern), from, nullptr);
  return r.ok() ? "ok" : r.error().display();
}

TEST(PullDepth, HundredThousandLinkChainEndsInAnError) {
  EXPECT_EQ(error_of("[:db/id {:node/child ...}]"), kTooDeep);
  EXPECT_EQ(error_of("[:db/id {:node/child 100000}]"), kTooDeep);
  EXPECT_EQ(error_of("[{:node/child [:db/id {:node/child ...}]}]"), kTooDeep);
  // A component attribute recurses without any sub-selection.
  EXPECT_EQ(error_of("[:node/child]"), kTooDeep);
  EXPECT_EQ(error_of("[*]"), kTooDeep);
}

TEST(PullDepth, ShallowRecursionOnALongChainIsFine) {
  auto r = pull::pull_with(chain(), edn("[:db/id {:node/child 3}]"), EntityId(kChainStart), nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(levels(*r, edn(":node/child")), 5u);  // the root, three levels, then {:db/id}
}

TEST(PullDepth, LimitCountsEntitiesInProgressRootIncluded) {
  const EntityId fits = links_before_end(pull::kMaxPullDepth - 1);
  auto r = pull::pull_with(chain(), edn("[:db/id {:node/child ...}]"), fits, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(levels(*r, edn(":node/child")), pull::kMaxPullDepth);
  EXPECT_FALSE(r->exceeds_depth(kMaxNestingDepth));

  const EntityId one_more = links_before_end(pull::kMaxPullDepth);
  EXPECT_EQ(error_of("[:db/id {:node/child ...}]", one_more), kTooDeep);
  // A depth that stops in time is fine from the same entity.
  EXPECT_EQ(error_of("[:db/id {:node/child 3998}]", one_more), "ok");
}

TEST(PullDepth, PathIsRestoredAfterSuccessAndFailure) {
  const pull::PathSet before{EntityId(1), EntityId(kChainStart)};
  for (const char* pattern : {"[:db/id {:node/child 5}]", "[:db/id {:node/child ...}]"}) {
    auto parsed = pull::parse_pattern(chain(), edn(pattern));
    ASSERT_TRUE(parsed.ok());
    pull::PathSet path = before;
    auto shared = std::make_shared<const pull::PullPattern>(std::move(parsed).value());
    EXPECT_EQ(pull::pull_entity(chain(), nullptr, shared, EntityId(kChainStart), path).ok(),
              std::string(pattern).find("...") == std::string::npos)
        << pattern;
    EXPECT_EQ(path, before) << pattern;
  }
}

}  // namespace
}  // namespace tolvek_query::test
