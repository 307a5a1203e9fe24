// Running out of memory: destroying EDN values never allocates, and a query
// that exhausts memory fails with std::bad_alloc while the process lives.
//
// Each case runs in a forked child whose address space may grow only a
// little (RLIMIT_AS). AddressSanitizer and ThreadSanitizer reserve terabytes
// of shadow address space up front, so such a limit cannot work under them:
// the cases are skipped in those builds.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "ast_test_text.h"
#include "dag_fixture.h"
#include "family_fixture.h"
#include "query/engine.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVEK_NO_AS_LIMIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOLVEK_NO_AS_LIMIT 1
#endif
#endif

namespace tolvek_query::test {
namespace {

using namespace family;  // NOLINT: entity and attribute names read as the fixture's
using tolvek_core::EntityId;

using dag_fixture::kDagStart;

// The process's current address-space size in bytes.
size_t address_space() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs `body` in a child process whose address space may grow by `headroom`
// bytes; the child exits with body's result (90 when the limit could not be
// set, 91 on an unexpected exception). Returns the wait status.
int in_child(size_t headroom, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{address_space() + headroom, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(90);
    int code = 91;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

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
  const int status = in_child(size_t{64} << 20, [] {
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
  EXPECT_EQ(describe(status), "exit 0");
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
    const int status = in_child(c.headroom, [&] {
      try {
        return run(*query, inputs, ExecOptions{}).ok() ? 2 : 3;
      } catch (const std::bad_alloc&) {
        return 0;
      }
    });
    EXPECT_EQ(describe(status), "exit 0") << c.name;
  }
}

}  // namespace
}  // namespace tolvek_query::test
