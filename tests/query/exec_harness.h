// Test support for the executor tests: runs the :where clauses of a query
// written as EDN text directly through exec::eval_rows, the way a query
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
#include <compare>
#include <memory>
#include <optional>
#include <set>
#include <span>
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
  QResult<RowSet> rows(std::string_view query_text) {
    auto parsed = ast::parse_query(edn(query_text));
    EXPECT_TRUE(parsed.ok()) << query_text << ": " << (parsed.ok() ? "" : parsed.error().display());
    if (!parsed.ok()) return tolvek_core::Err{parsed.error()};
    query_ = std::make_unique<Query>(std::move(parsed).value());
    ctx_ = std::make_unique<ExecCtx>(sources_, rules_);
    if (fuel_) ctx_->fuel = *fuel_;
    ctx_->hydrator = hydrator_;
    ctx_->functions = functions_;
    RowSet start(static_cast<uint32_t>(query_->vars.size()));
    start.add_unbound();
    size_t next = 0;
    for (const auto& in : query_->in)
      if (in.kind == InSpec::Kind::Scalar && next < inputs_.size())
        start.set(0, in.vars[0].slot, inputs_[next++]);
    InProgress in_progress;
    return exec::eval_rows(*ctx_, query_->where, std::move(start), in_progress);
  }

  // The find variables' values of every row, as a set of tuples.
  QResult<Tuples> query(std::string_view query_text) {
    TOLVEK_TRY(auto rs, rows(query_text));
    Tuples out;
    for (size_t i = 0; i < rs.size(); ++i) {
      const RowRef r = rs[i];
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
// every clause) must leave, by the slowest route (a comparison sort of row
// indices under compare_rows, copying the rows out one by one).
inline RowSet plain_order(const RowSet& rows) {
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return compare_rows(rows[a], rows[b]) < 0; });
  RowSet out(rows.width());
  for (size_t k = 0; k < order.size(); ++k)
    if (k == 0 || compare_rows(rows[order[k - 1]], rows[order[k]]) != 0) out.add_copy(rows[order[k]]);
  return out;
}

// The rows of a set as text, one debug() per row, for expectations.
inline std::string show_rows(const RowSet& rows, std::span<const std::string> names = {}) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ' ';
    out += rows[i].debug(names);
  }
  return out;
}

// Both sets hold the same rows (same bound slots, same values) in the same
// order.
inline void expect_same_rows(const RowSet& got, const RowSet& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(compare_rows(got[i], want[i]), std::strong_ordering::equal) << what << " row " << i;
    ASSERT_EQ(got[i].debug({}), want[i].debug({})) << what << " row " << i;
  }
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
