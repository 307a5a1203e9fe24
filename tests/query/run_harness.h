// Test support for the query run tests: runs a query written as EDN text
// with inputs written as EDN text, and answers with the printed result or
// the error text, so test tables compare one string per case.
//
//   QueryRunner r;                         // "$db" is the family database
//   r.source("$old", old_db);              // more named databases
//   r.text("[:find ?e . :in $ ?n :where [?e :person/name ?n]]",
//          {"$db", "\"Bob\""})             // -> "1001"
//
// An input written "$<name>" is the database registered under that name;
// any other input text is an EDN argument. Results print with the EDN
// printer, errors as "error: " followed by the message.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ast_test_text.h"
#include "db/database.h"
#include "family_fixture.h"
#include "query/engine.h"

namespace tolvek_query::test {

class QueryRunner {
 public:
  QueryRunner() : family_(family::family_db()) { dbs_["$db"] = &family_; }

  const tolvek_db::Db& family() const { return family_; }

  QueryRunner& source(std::string name, const tolvek_db::Db& db) {
    dbs_[std::move(name)] = &db;
    return *this;
  }

  std::vector<QInput> inputs(const std::vector<std::string>& texts) const {
    std::vector<QInput> out;
    for (const auto& t : texts) {
      auto it = dbs_.find(t);
      out.push_back(it != dbs_.end() ? QInput::Db(*it->second) : QInput::Edn(edn(t)));
    }
    return out;
  }

  // The run's output or error.
  QResult<RunOutput> run_query(std::string_view query, const std::vector<std::string>& in,
                               ExecOptions options = {}) const {
    auto q = ast::parse_query(edn(query));
    EXPECT_TRUE(q.ok()) << query << ": " << (q.ok() ? "" : q.error().display());
    if (!q.ok()) return tolvek_core::Err{q.error()};
    return run(*q, inputs(in), std::move(options));
  }

  // The printed result, or "error: " and the message.
  std::string text(std::string_view query, const std::vector<std::string>& in,
                   ExecOptions options = {}) const {
    auto r = run_query(query, in, std::move(options));
    return r.ok() ? r->result.display() : "error: " + r.error().display();
  }

 private:
  tolvek_db::Db family_;
  std::map<std::string, const tolvek_db::Db*, std::less<>> dbs_;
};

// A table row: query text, input texts, and the expected result as EDN
// text (normalised through the test reader) or "error: <message>".
struct RunCase {
  const char* name;
  const char* query;
  std::vector<std::string> inputs;
  const char* want;
};

inline std::string expected(const char* want) {
  const std::string w = want;
  return w.rfind("error: ", 0) == 0 ? w : edn(w).display();
}

inline void check_cases(const QueryRunner& runner, std::initializer_list<RunCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(runner.text(c.query, c.inputs), expected(c.want)) << c.name << ": " << c.query;
  }
}

}  // namespace tolvek_query::test
