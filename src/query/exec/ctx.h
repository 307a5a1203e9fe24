// ExecCtx: the context of one query run, shared by every executor function
// of that run; Memo, the tables of rule calls, with CallKey the value form
// of their keys; InProgress, the rule calls whose evaluation is under way.
//
// Ownership: the query run owns its context for the whole evaluation. The
// data sources are borrowed (the Db values must outlive the context); the
// rule definitions, memo, caches, spare row sets, scan cursors and table of
// unknown keywords are owned. Clause lists handed to the executor, and the
// clauses in them, are remembered by address (plans, resolved pattern
// constants, rule call sites), so they must stay alive and unchanged for
// the life of the context (the query tree and the context's own rule
// definitions do).
//
// Thread safety: none. One thread evaluates one query; the counters, the
// budget, the memo and the caches are changed through a shared reference
// confined to that thread; only the borrowed stop flag is set from outside
// (budget.h). The Db values and the hydrator are shared and immutable (the
// hydrator guards its own cache).
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/attribute.h"
#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "db/hydrator.h"
#include "db/indexes.h"
#include "edn/boundary_keywords.h"
#include "query/budget.h"
#include "query/builtins/call_result.h"
#include "query/error.h"
#include "query/exec/position_demand.h"
#include "query/exec/row.h"
#include "query/exec/value_order.h"
#include "query/function_hook.h"
#include "query/parse/ast.h"

namespace tolvek_query {

// A rule name and a call pattern: per argument the bound value, or none
// where the argument is free. Orders by name, then pattern (element by
// element, none before any value). The value form of a memo key, for
// callers outside the executor.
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
  bool contains(const tolvek_core::Value* const* tuple, size_t& hint) const {
    // The tuple at the hint, compared inline: most lookups of a run end here.
    if (hint < count_) {
      const tolvek_core::Value* mine = values_.data() + hint * width_;
      size_t k = 0;
      while (k < width_ && exec::value_order(mine[k], *tuple[k]) == 0) ++k;
      if (k == width_) {
        ++hint;
        return true;
      }
    }
    return search(tuple, hint);
  }

 private:
  // contains, past the tuple at the hint.
  bool search(const tolvek_core::Value* const* tuple, size_t& hint) const;

  size_t width_ = 0;
  size_t count_ = 0;
  std::vector<tolvek_core::Value> values_;
};

// Data sources by name ("$", "$hist"), in name order. Borrowed.
using SourceMap = std::map<std::string, const tolvek_db::Db*, std::less<>>;

// A rule's alternatives under its name, as ExecCtx::rules holds them.
using RuleGroup = std::pair<const std::string, std::vector<RuleDef>>;

// The tables of rule calls: per call key (a rule and a call pattern) its
// answers. The executor finds a key's entry from borrowed values without
// building a key: the entry is made the first time the key is called, its
// pattern copied into one buffer shared by all entries. Entries never move,
// so a reference to one stays valid for the life of the memo.
class Memo {
 public:
  struct Entry {
    const RuleGroup* rule = nullptr;
    // The pattern: key_len values of the memo's pattern buffer from key_at.
    uint32_t key_at = 0;
    uint32_t key_len = 0;
    size_t hash = 0;
    // Position in the in-progress list while a pass of this key is under
    // way, else -1.
    int64_t under_way = -1;
    // Whether a pass has produced rows for this key (a key without is not
    // listed as tabled).
    bool tabled = false;
    AnswerSet answers;
  };

  Memo() = default;
  Memo(const Memo&) = delete;
  Memo& operator=(const Memo&) = delete;
  Memo(Memo&&) = default;
  Memo& operator=(Memo&&) = default;

  // The hash of a call of `rule` with `pattern` (per argument the bound
  // value, or null where it is free).
  static size_t hash(const RuleGroup& rule, std::span<const tolvek_core::Value* const> pattern);
  // The entry of that call, made when missing; `hash` is hash(rule, pattern).
  Entry& intern(const RuleGroup& rule, std::span<const tolvek_core::Value* const> pattern, size_t hash);
  // The pattern of an entry.
  std::span<const std::optional<tolvek_core::Value>> pattern(const Entry& e) const {
    return {values_.data() + e.key_at, e.key_len};
  }
  CallKey key(const Entry& e) const;

  // Lookups by value, for tests and diagnostics (a scan over the entries):
  // whether a pass produced rows for the key, and its answers (throws
  // std::out_of_range when it did not).
  bool contains(const CallKey& key) const { return find(key) != nullptr; }
  const AnswerSet& at(const CallKey& key) const;

 private:
  const Entry* find(const CallKey& key) const;
  bool equal(const Entry& e, const RuleGroup& rule, std::span<const tolvek_core::Value* const> pattern) const;
  void grow();

  std::deque<Entry> entries_;
  std::vector<std::optional<tolvek_core::Value>> values_;
  // Open addressing over entry indices + 1 (0 for an empty slot); at most
  // half full.
  std::vector<uint32_t> slots_;
};

// The rule calls under way, innermost last. Each key appears at most once
// (a call whose key is already under way reads its answers instead of
// running). An entry records its own position, so membership costs no
// lookup. The list borrows the memo's entries; a pushed entry stays until
// it is popped (a pass pushes its own key and pops it on the way out).
class InProgress {
 public:
  size_t size() const { return stack_.size(); }
  bool empty() const { return stack_.empty(); }
  // Position of the entry's key in the list, or none.
  static std::optional<size_t> find(const Memo::Entry& e) {
    if (e.under_way < 0) return std::nullopt;
    return static_cast<size_t>(e.under_way);
  }
  // Requires !find(e).
  void push(Memo::Entry& e) {
    e.under_way = static_cast<int64_t>(stack_.size());
    stack_.push_back(&e);
  }
  void pop() {
    stack_.back()->under_way = -1;
    stack_.pop_back();
  }
  // The keys, outermost first (for tests and diagnostics).
  std::vector<CallKey> keys(const Memo& memo) const;

 private:
  std::vector<Memo::Entry*> stack_;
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
  // The bound set of the previous lookup and its order: a list evaluated
  // again is mostly evaluated with the same variables bound. With at most
  // 64 variables the set is also kept as a bit mask, compared first.
  std::vector<bool> last_bound;
  uint64_t last_mask = 0;
  const std::vector<size_t>* last_order = nullptr;
};

// What a rule call clause needs on every evaluation, worked out on its
// first: the rule it names and its arguments' fixed parts.
struct CallSite {
  // Null when no rule has the name.
  const RuleGroup* rule = nullptr;
  // Per argument, the value of a constant that converts (none otherwise).
  std::vector<std::optional<tolvek_core::Value>> consts;
  // Per argument, the first earlier argument naming the same variable, or -1.
  std::vector<int> same_as;
};

// Facts about one attribute of a database's schema, kept for the last
// attribute asked about.
struct AttrFacts {
  uint64_t id = ~uint64_t{0};
  bool valid = false;
  const tolvek_core::Attribute* attr = nullptr;
  bool is_protected = false;
  bool covered = false;  // tolvek_db::avet_covered
};

// One pattern's fixed parts in this run: its database (sources do not
// change during a run), and once `ready` its constants resolved by
// position (every one without error) and what follows from them and the
// schema alone.
struct PatternConsts {
  const tolvek_db::Db* db = nullptr;
  bool ready = false;
  std::array<std::optional<Spec>, 5> consts;
  // Some constant can match nothing: the pattern yields no row.
  bool never = false;
  // Whether the schema protects any attribute.
  bool schema_protects = false;
  // Whether each index key is one triple (outside the history view), and
  // whether lookups by entity are fetched ahead (a large entity index).
  bool triple_keys = false;
  bool fetch_ahead = false;
  // Facts of the attribute last met in attribute position, and of the
  // attribute of the entry last opened for hydration.
  AttrFacts attr_facts, hydrate_facts;
};

struct AddressLengthHash {
  size_t operator()(const std::pair<const void*, size_t>& p) const {
    return std::hash<const void*>()(p.first) * 31 + p.second;
  }
};

// Executor state beyond the fields the engine exposes.
struct State {
  // Plans by clause list (address, length).
  std::unordered_map<std::pair<const void*, size_t>, PlanEntry, AddressLengthHash> plans;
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
  // Pattern constants by pattern (address in the clause tree): a rule
  // body's patterns resolve the same constants on every call.
  std::unordered_map<const void*, PatternConsts> pattern_consts;
  // Rule call clauses by address.
  std::unordered_map<const void*, CallSite> call_sites;
  // Reused buffers of rule evaluation, each used only between two nested
  // evaluations: a call's pattern, one alternative's tuples and one row's
  // head values.
  std::vector<const tolvek_core::Value*> pattern;
  std::vector<tolvek_core::Value> batch;
  std::vector<const tolvek_core::Value*> head_values;
  // A rule call's row against its answers: (argument, the row's value) to
  // match, (argument, earlier argument) to agree, (argument, slot) to bind.
  std::vector<std::pair<uint32_t, const tolvek_core::Value*>> arg_checks;
  std::vector<std::pair<uint32_t, uint32_t>> arg_repeats;
  std::vector<std::pair<uint32_t, uint32_t>> arg_binds;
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
  // Set from another thread to stop the run (budget.h); none by default.
  // Borrowed from the run's options.
  const std::atomic<bool>* stop = nullptr;
  Memo memo;
  // Set by a rule pass that added a tuple.
  bool changed = false;
  // Opens protected values during pattern scans; none by default.
  std::shared_ptr<const tolvek_db::Hydrator> hydrator;
  // Ids of keyword constants the databases do not know, for this run.
  boundary::UnknownKeywords unknown_keywords;

  exec_detail::State state;

  // The source named "$", else the first in name order, else null.
  const tolvek_db::Db* default_db() const;
  // An empty set of `width`, reusing the buffers of one given back.
  RowSet take_rows(uint32_t width) {
    if (spare_rows_.empty()) return RowSet(width);
    RowSet out = std::move(spare_rows_.back());
    spare_rows_.pop_back();
    spare_values_ -= out.capacity();
    out.reset(width);
    return out;
  }
  // Keeps the buffers of a set no longer needed for a later take_rows, up
  // to a bound on the room kept (nested rule calls hold a few sets per
  // level, so the spares follow the nesting depth).
  void give_back(RowSet&& rows) {
    constexpr size_t kMaxSpareValues = size_t{1} << 16;
    const size_t room = rows.capacity();
    if (room == 0 || spare_values_ + room > kMaxSpareValues) return;
    rows.reset(0);
    spare_values_ += room;
    spare_rows_.push_back(std::move(rows));
  }

  // Index cursors of `db` (by index number) for pattern scans, kept for
  // the run: a scan starts from where the previous scan of any pattern left
  // the cursor, and a nearby key is reached with a short walk. No scan runs
  // inside another, so one set per database serves them all.
  using ScanCursors = std::array<std::optional<tolvek_db::IndexMap::Cursor>, 4>;
  ScanCursors& scan_cursors(const tolvek_db::Db& db) {
    for (auto& [owner, cursors] : scan_cursors_)
      if (owner == &db) return cursors;
    return scan_cursors_.emplace_back(&db, ScanCursors{}).second;
  }
  // The key prefix of the current scan, reused.
  std::string scan_prefix;

  // Charges one unit; Cancelled once the stop flag is set, FuelExhausted
  // when no fuel is left.
  QResult<void> charge() { return charge_unit(fuel, stop); }
  // Where the run's work outside the executor is charged.
  RunBudget budget() { return RunBudget{&fuel, stop}; }

 private:
  // Sets given back, their rows dropped.
  std::vector<RowSet> spare_rows_;
  // Values the spare sets hold room for.
  size_t spare_values_ = 0;
  std::deque<std::pair<const tolvek_db::Db*, ScanCursors>> scan_cursors_;
};

}  // namespace tolvek_query
