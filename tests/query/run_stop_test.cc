// The stop flag of a run: once set, the run ends with "query cancelled" at
// its next unit of work, in each phase that charges fuel (pattern scans,
// repeated rule passes, pulls of :find), including when another thread
// sets it while the run is under way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dag_fixture.h"
#include "run_harness.h"

namespace tolvek_query::test {
namespace {

using namespace std::chrono_literals;

// Built once: the cases only read it.
const tolvek_db::Db& dag() {
  static const tolvek_db::Db db = dag_fixture::build_dag();
  return db;
}

// An input collection of `n` longs, as EDN text.
std::string longs(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += std::to_string(i) + " ";
  return out + "]";
}

struct StopCase {
  const char* name;
  const char* query;
  std::vector<std::string> inputs;
};

TEST(RunStop, ASetFlagStopsEveryPhaseThatChargesFuel) {
  const StopCase cases[] = {
      {"pattern scan", "[:find ?n :where [_ :person/name ?n]]", {"$db"}},
      // No pattern: only the passes after the first are charged.
      {"repeated rule pass",
       "[:find ?x :in $ % :where (upto ?x)]",
       {"$db", "[[(upto ?x) [(identity 0) ?x]] [(upto ?y) (upto ?x) [(< ?x 5)] [(inc ?x) ?y]]]"}},
      // No :where clause: only the pull visits entries.
      {"pull of :find", "[:find (pull ?e [:person/name]) . :in $ ?e]", {"$db", "1001"}},
  };
  QueryRunner r;
  for (const StopCase& c : cases) {
    std::atomic<bool> stop{false};
    ExecOptions clear;
    clear.stop = &stop;
    const std::string answer = r.text(c.query, c.inputs, clear);
    EXPECT_EQ(answer.rfind("error: ", 0), std::string::npos) << c.name << ": " << answer;

    stop = true;
    ExecOptions set;
    set.stop = &stop;
    EXPECT_EQ(r.text(c.query, c.inputs, set), "error: query cancelled") << c.name;
  }
}

// A run that would take seconds, stopped by another thread soon after it
// starts. Should the flag go unseen, the run ends otherwise, seconds later:
// the scans when their fuel runs out, the pulls at a pull's own bound on
// expansions.
TEST(RunStop, AFlagSetDuringTheRunEndsIt) {
  const StopCase cases[] = {
      // Every input row scans the whole database (about 300 datoms); no
      // entry matches.
      {"pattern scans", "[:find ?e :in $ [?x ...] :where [?e ?a ?e]]", {"$dag", longs(400'000)}},
      // Each node of level 0 reaches the last level by 2^39 paths.
      {"pulls of :find",
       "[:find (pull ?e [:d/level {:d/next ...}]) :in $ [?e ...]]",
       {"$dag", "[5000 5001]"}},
  };
  QueryRunner r;
  r.source("$dag", dag());
  for (const StopCase& c : cases) {
    auto query = ast::parse_query(edn(c.query));
    ASSERT_TRUE(query.ok()) << c.name;
    const std::vector<QInput> inputs = r.inputs(c.inputs);
    std::atomic<bool> stop{false};
    ExecOptions options;
    options.stop = &stop;
    options.fuel = 50'000'000;
    auto run = std::async(std::launch::async, [&] { return tolvek_query::run(*query, inputs, options); });
    std::this_thread::sleep_for(20ms);
    stop = true;
    const auto out = run.get();
    EXPECT_EQ(out.ok() ? "ok" : out.error().display(), "query cancelled") << c.name;
  }
}

}  // namespace
}  // namespace tolvek_query::test
