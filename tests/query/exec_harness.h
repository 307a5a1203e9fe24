// Test support for the executor tests: runs the :where clauses of a query
// written as EDN text directly through exec::eval_clauses, the way a query
// run does, and projects the rows onto the find variables.
//
//   ExecRun run(db);                       // "$" is db
//   run.rules("[[(r ?a ?b) [?a :x ?b]]]");
//   auto res = run.query("[:find ?a ?b :in $ % :where (r ?a ?b)]");
//
// Scalar :in variables take the values given to with_input, in order.
// Each query gets a fresh context (fresh memo and budget), which stays
// readable afterwards through ctx().
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "db/database.h"
#include "query/ast_test_text.h"
#include "query/exec/ctx.h"
#include "query/exec/exec.h"
#include "query/exec/row.h"
#include "query/parse/parse.h"

namespace tolvek_query::test {

using tolvek_core::EntityId;
using tolvek_core::Value;
using Tuples = std::set<std::vector<Value>>;

inline Value ref(uint64_t e) { return Value::Ref(EntityId(e)); }

class ExecRun {
 public:
  explicit ExecRun(const tolvek_db::Db& db) { sources_["$"] = &db; }
  ExecRun() = default;

  ExecRun& source(std::string name, const tolvek_db::Db& db) {
    sources_[std::move(name)] = &db;
    return *this;
  }
  ExecRun& rules(std::string_view text) {
    auto parsed = ast::parse_rules(edn(text));
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error().display());
    if (parsed.ok()) rules_ = std::move(parsed).value();
    return *this;
  }
  ExecRun& fuel(uint64_t f) {
    fuel_ = f;
    return *this;
  }
  ExecRun& hydrator(std::shared_ptr<const tolvek_db::Hydrator> h) {
    hydrator_ = std::move(h);
    return *this;
  }
  ExecRun& functions(std::shared_ptr<const ExternalFunctionHook> f) {
    functions_ = std::move(f);
    return *this;
  }
  ExecRun& with_input(Value v) {
    inputs_.push_back(std::move(v));
    return *this;
  }

  // The rows of the :where clauses (sorted, distinct), or the error.
  QResult<std::vector<Row>> rows(std::string_view query_text) {
    auto parsed = ast::parse_query(edn(query_text));
    EXPECT_TRUE(parsed.ok()) << query_text << ": " << (parsed.ok() ? "" : parsed.error().display());
    if (!parsed.ok()) return tolvek_core::Err{parsed.error()};
    query_ = std::make_unique<Query>(std::move(parsed).value());
    ctx_ = std::make_unique<ExecCtx>(sources_, rules_);
    if (fuel_) ctx_->fuel = *fuel_;
    ctx_->hydrator = hydrator_;
    ctx_->functions = functions_;
    Row row(query_->vars.size());
    size_t next = 0;
    for (const auto& in : query_->in)
      if (in.kind == InSpec::Kind::Scalar && next < inputs_.size()) row.set(in.vars[0].slot, inputs_[next++]);
    std::vector<Row> start;
    start.push_back(std::move(row));
    InProgress in_progress;
    return exec::eval_clauses(*ctx_, query_->where, std::move(start), in_progress);
  }

  // The find variables' values of every row, as a set of tuples.
  QResult<Tuples> query(std::string_view query_text) {
    TOLVEK_TRY(auto rs, rows(query_text));
    Tuples out;
    for (const Row& r : rs) {
      std::vector<Value> t;
      for (const auto& e : query_->find.elems()) {
        const Value* v = r.get(e.var.slot);
        if (!v) return tolvek_core::Err{QueryError::Unbound(e.var.name)};
        t.push_back(*v);
      }
      out.insert(std::move(t));
    }
    return out;
  }

  // The error display of a query that must fail.
  std::string error(std::string_view query_text) {
    auto r = query(query_text);
    EXPECT_FALSE(r.ok()) << query_text;
    return r.ok() ? "<no error>" : r.error().display();
  }

  ExecCtx& ctx() { return *ctx_; }
  const Query& parsed() const { return *query_; }

 private:
  SourceMap sources_;
  std::vector<RuleDef> rules_;
  std::optional<uint64_t> fuel_;
  std::shared_ptr<const tolvek_db::Hydrator> hydrator_;
  std::shared_ptr<const ExternalFunctionHook> functions_;
  std::vector<Value> inputs_;
  std::unique_ptr<Query> query_;
  std::unique_ptr<ExecCtx> ctx_;
};

// `rows` in plain Row order with duplicates removed: what sort_dedup (and
// every clause) must leave, by the slowest route.
inline std::vector<Row> plain_order(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return (a <=> b) < 0; });
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

// Renders tuples compactly for failure messages and expectations:
// "[1000 1001] [1002 1003]" with refs and longs as numbers, strings quoted.
inline std::string show(const Tuples& ts) {
  std::string out;
  for (const auto& t : ts) {
    if (!out.empty()) out += ' ';
    out += '[';
    for (size_t i = 0; i < t.size(); ++i) {
      if (i) out += ' ';
      const Value& v = t[i];
      switch (v.kind()) {
        case Value::Kind::Ref:
          out += std::to_string(v.as_ref().raw());
          break;
        case Value::Kind::Long:
          out += std::to_string(v.as_long());
          break;
        case Value::Kind::Str:
          out += '"' + std::string(v.as_str()) + '"';
          break;
        case Value::Kind::Bool:
          out += v.as_bool() ? "true" : "false";
          break;
        default:
          out += v.debug();
      }
    }
    out += ']';
  }
  return out;
}

}  // namespace tolvek_query::test
