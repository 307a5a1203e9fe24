// Running out of memory: destroying EDN values never allocates, and a query
// that exhausts memory fails with std::bad_alloc while the process lives.
//
// Each case runs in a forked child whose address space may grow only a
// little (tests/common/memory_limit.h); the cases are skipped under the
// sanitizers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "ast_test_text.h"
#include "common/memory_limit.h"
#include "dag_fixture.h"
#include "family_fixture.h"
#include "query/engine.h"

namespace tolvek_query::test {
namespace {

using namespace family;  // NOLINT: entity and attribute names read as the fixture's
using tolvek_core::EntityId;

using dag_fixture::kDagStart;

using tolvek_test::in_child;

// Blocks taken until malloc refuses even the smallest request, each holding
// the link to the one before.
struct Ballast {
  struct Block {
    Block* next;
  };
  Block* head = nullptr;

  void fill() {
    for (size_t size : {size_t{1} << 20, size_t{4096}, size_t{64}, size_t{16}}) {
      while (void* p = std::malloc(size)) {
        auto* b = static_cast<Block*>(p);
        b->next = head;
        head = b;
      }
    }
  }
  ~Ballast() {
    while (head != nullptr) std::free(std::exchange(head, head->next));
  }
};

TEST(OutOfMemory, DestroyingAValueAllocatesNothing) {
#ifdef TOLVEK_NO_AS_LIMIT
  GTEST_SKIP() << "an address-space limit cannot work under ASan/TSan";
#endif
  const std::string status = in_child(size_t{64} << 20, [] {
    // Nested vectors 100,000 deep, each level also holding a map and a string.
    Edn value = Edn::Long(0);
    for (int i = 0; i < 100'000; ++i) {
      value =
          Edn::Vector({std::move(value), Edn::Map({{Edn::Keyword(Keyword::parse("k/v")), Edn::Str("s")}})});
    }
    Ballast ballast;
    ballast.fill();
    if (std::malloc(16) != nullptr) return 2;  // the heap is not exhausted: the test proves nothing
    value = Edn();                             // would end the process if freeing allocated
    return 0;
  });
  EXPECT_EQ(status, "exit 0");
}

TEST(OutOfMemory, QueryThatExhaustsMemoryFailsAndTheProcessLives) {
#ifdef TOLVEK_NO_AS_LIMIT
  GTEST_SKIP() << "an address-space limit cannot work under ASan/TSan";
#endif
  const tolvek_db::Db db = dag_fixture::build_dag();
  struct Case {
    const char* name;
    const char* query;
    size_t headroom;
  };
  const Case cases[] = {
      // Renders pulled entities until memory is gone (no fuel given).
      {"pull", "[:find (pull ?e [:d/level {:d/next ...}]) :in $ :where [?e :d/level 0]]", size_t{128} << 20},
      // A rule's body evaluates on a helper thread (with a 256 MiB stack);
      // its 80^4 rows do not fit.
      {"rule on the evaluation thread", "[:find (count ?a) :in $ % :where (quad ?a ?b ?c ?d)]",
       size_t{448} << 20},
  };
  const Edn rules = edn("[[(quad ?a ?b ?c ?d) [?a :d/level] [?b :d/level] [?c :d/level] [?d :d/level]]]");
  for (const Case& c : cases) {
    const auto query = ast::parse_query(edn(c.query));
    ASSERT_TRUE(query.ok()) << c.name;
    std::vector<QInput> inputs{QInput::Db(db)};
    if (query->in.size() == 2) inputs.push_back(QInput::Edn(rules));
    const std::string status = in_child(c.headroom, [&] {
      try {
        return run(*query, inputs, ExecOptions{}).ok() ? 2 : 3;
      } catch (const std::bad_alloc&) {
        return 0;
      }
    });
    EXPECT_EQ(status, "exit 0") << c.name;
  }
}

}  // namespace
}  // namespace tolvek_query::test
