// ExecCtx: the context of one query run, shared by every executor function
// of that run; CallKey, the tabling key of a rule call; InProgress, the
// rule calls whose evaluation is under way.
//
// Ownership: the query run owns its context for the whole evaluation. The
// data sources are borrowed (the Db values must outlive the context); the
// rule definitions, memo, plan cache and table of unknown keywords are
// owned. Clause lists handed to the executor are remembered by address in
// the plan cache, so they must stay alive and unchanged for the life of the
// context (the query tree and the context's own rule definitions do).
//
// Thread safety: none. One thread evaluates one query; the counters, the
// budget, the memo and the caches are changed through a shared reference
// confined to that thread. The Db values and the hydrator are shared and
// immutable (the hydrator guards its own cache).
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "db/hydrator.h"
#include "query/boundary_keywords.h"
#include "query/builtins/call_result.h"
#include "query/error.h"
#include "query/exec/value_order.h"
#include "query/function_hook.h"
#include "query/parse/ast.h"

namespace tolvek_query {

// A rule name and a call pattern: per argument the bound value, or none
// where the argument is free. Orders by name, then pattern (element by
// element, none before any value).
struct CallKey {
  std::string name;
  std::vector<std::optional<tolvek_core::Value>> pattern;

  friend std::strong_ordering operator<=>(const CallKey&, const CallKey&) = default;
  friend bool operator==(const CallKey&, const CallKey&) = default;
};

// Hashes consistent with Value equality, for the tabling tables: equal
// values hash alike (kinds without a cheap exact hash fall back to their
// variant alone, and equality decides).
size_t value_hash(const tolvek_core::Value& v);
struct CallKeyHash {
  size_t operator()(const CallKey& key) const;
};

// One answer of a rule call: one value per head variable, in head order.
using Tuple = std::vector<tolvek_core::Value>;
// The answers of one call key, in tuple order, in one buffer: tuple i is
// the `width` values from i * width. All tuples of a key have its width.
class AnswerSet {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  size_t width() const { return width_; }
  std::span<const tolvek_core::Value> operator[](size_t i) const {
    return {values_.data() + i * width_, width_};
  }
  // Adds the `count` tuples of `batch` (each `width` values, in any order,
  // repeats allowed) that the set lacks, and returns how many it added.
  // The batch's values are moved from; `width` must be the set's once it
  // holds a tuple.
  size_t merge(std::vector<tolvek_core::Value>& batch, size_t width, size_t count);
  // Whether the set holds the tuple whose values `tuple` points at (width()
  // of them). `hint` is where the previous lookup left off (just past the
  // tuple it found) and is updated: a run of lookups in tuple order walks
  // the set once, one comparison per tuple found.
  bool contains(const tolvek_core::Value* const* tuple, size_t& hint) const;

 private:
  size_t width_ = 0;
  size_t count_ = 0;
  std::vector<tolvek_core::Value> values_;
};

// Data sources by name ("$", "$hist"), in name order. Borrowed.
using SourceMap = std::map<std::string, const tolvek_db::Db*, std::less<>>;

// The rule calls under way, innermost last. Each key appears at most once
// (a call whose key is already under way reads its answers instead of
// running). Membership is a hash lookup, so deep nesting stays linear.
// The list borrows its keys: a pushed key must stay alive and unchanged
// until it is popped (a pass pushes its own key and pops it on the way out).
class InProgress {
 public:
  size_t size() const { return stack_.size(); }
  bool empty() const { return stack_.empty(); }
  // Position of `key` in the list, or none. `hash` is CallKeyHash of key.
  std::optional<size_t> find(const CallKey& key) const { return find(key, CallKeyHash()(key)); }
  std::optional<size_t> find(const CallKey& key, size_t hash) const;
  // Requires !find(key).
  void push(const CallKey& key) { push(key, CallKeyHash()(key)); }
  void push(const CallKey& key, size_t hash);
  void pop();
  // The keys, outermost first (for tests and diagnostics).
  std::vector<CallKey> keys() const;

 private:
  // Chained hashing threaded through the stack itself: a bucket holds the
  // newest entry with its hash (index + 1, 0 for none) and each entry the
  // next older one. Calls nest, so the entry popped is always the newest in
  // its bucket, and neither push nor pop allocates once the buckets fit.
  struct Entry {
    const CallKey* key;
    size_t hash;
    uint32_t next;
  };
  void rehash(size_t buckets);
  std::vector<Entry> stack_;
  std::vector<uint32_t> heads_;
};

namespace exec_detail {
// The clause orders of one clause list, by which of the variables it
// mentions are bound on entry.
struct PlanEntry {
  // The variables the planner looks at (clause_vars of every clause).
  std::vector<ast::Variable> vars;
  std::map<std::vector<bool>, std::vector<size_t>> orders;
  // Reused by each lookup to hold the bound set being looked up.
  std::vector<bool> scratch;
};

// Executor state beyond the fields the engine exposes.
struct State {
  // Plans by clause list (address, length).
  std::map<std::pair<const void*, size_t>, PlanEntry> plans;
  // Nesting depth of clause-list evaluations (rule bodies, not, or).
  uint32_t depth = 0;
  // Length of the in-progress list when the innermost negation began: a
  // rule call with exactly this many calls under way iterates to its own
  // fixed point, and a call reaching a key below it is refused.
  size_t negation_floor = 0;
  // Tuples ever added to the memo.
  uint64_t memo_inserts = 0;
  // Attribute ids of keyword constants in attribute position, by constant
  // (address in the clause tree) and database: a rule body resolves the
  // same constant on every call. Only ids that resolved are kept, so an
  // unknown ident fails as before.
  std::map<std::pair<const void*, const void*>, uint64_t> attr_ids;
};
}  // namespace exec_detail

struct ExecCtx {
  // `rules` are grouped by name, alternatives in input order.
  ExecCtx(SourceMap sources, std::vector<RuleDef> rules);
  ExecCtx(const ExecCtx&) = delete;
  ExecCtx& operator=(const ExecCtx&) = delete;
  ExecCtx(ExecCtx&&) = default;
  ExecCtx& operator=(ExecCtx&&) = default;

  // Consulted for call names that are not built-ins; none by default.
  std::shared_ptr<const ExternalFunctionHook> functions;
  SourceMap sources;
  std::map<std::string, std::vector<RuleDef>, std::less<>> rules;
  // Index entries visited by pattern scans.
  uint64_t datoms_visited = 0;
  // Remaining budget: one unit per index entry visited and per repeated
  // pass of a top-level rule call.
  uint64_t fuel = std::numeric_limits<uint64_t>::max();
  std::unordered_map<CallKey, AnswerSet, CallKeyHash> memo;
  // Set by a rule pass that added a tuple.
  bool changed = false;
  // Opens protected values during pattern scans; none by default.
  std::shared_ptr<const tolvek_db::Hydrator> hydrator;
  // Ids of keyword constants the databases do not know, for this run.
  boundary::UnknownKeywords unknown_keywords;

  exec_detail::State state;

  // The source named "$", else the first in name order, else null.
  const tolvek_db::Db* default_db() const;
  // Charges one unit; FuelExhausted when none is left.
  QResult<void> charge() {
    if (fuel == 0) return tolvek_core::Err{QueryError::FuelExhausted()};
    --fuel;
    return {};
  }
};

}  // namespace tolvek_query
