// Differential test of transaction application: after every step of random
// transaction sequences, the incrementally maintained indexes and statistics
// equal a rebuild of the same value, every view equals the reference model,
// and the previous value is unchanged.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/keyword_interner.h"
#include "db/bootstrap.h"
#include "db/indexes.h"
#include "db_model.h"

namespace tolvek_db_test {
namespace {

using tolvek_core::Keyword;
using tolvek_core::KeywordInterner;
using tolvek_core::ValueType;

// The value is 2 * 2^42 + 5 = 8796093022213; schema_datom() also uses the next id, kOutside + 1,
// as an entity that gets an ident.
constexpr uint64_t kOutside = (uint64_t{2} << 42) | 5;  // an attribute entity outside partition 0
// The Generator's schema declares 100 to 103. The other three start undeclared, so datoms can
// arrive on an attribute before a schema datom says anything about it, or without one ever doing
// so.
const uint64_t kAttrs[] = {100, 101, 102, 103, 150, kOutside, 300};

// Key and datom of every entry, for comparing two builds exactly.
std::vector<std::pair<std::string, Datom>> entries(const Db& db, Index index) {
  // The empty prefix matches every key, so this walks the whole index. Keys are compared as well
  // as datoms, because an index could hold the right datoms under wrong keys.
  std::vector<std::pair<std::string, Datom>> out;
  for (auto e : db.datoms_prefix(index, "")) out.emplace_back(std::string(e.key), *e.value);
  return out;
}

// Owns a database value and replaces it with a successor on each step(). All choices come from
// rng_, so on one build a failing seed and t can be replayed.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {
    for (const char* n : {"long", "ref", "string"}) types_.push_back(intern("db.type", n));
    for (const char* n : {"identity", "value"}) uniques_.push_back(intern("db.unique", n));
    many_ = intern("db.cardinality", "many");
    for (int i = 0; i < 6; ++i) names_.push_back(intern("enum", ("v" + std::to_string(i)).c_str()));
    Schema s;
    s.insert(attr(100, ValueType::Long));
    s.insert(attr(101, ValueType::Ref, true, false, std::nullopt, tolvek_core::Cardinality::Many));
    s.insert(attr(102, ValueType::Str, false, false, tolvek_core::Unique::Identity));
    s.insert(attr(103, ValueType::Str, false, true));
    db_ = Db(s).with_naming(tolvek_db::Idents(), interner_);
  }

  const Db& db() const { return db_; }

  // Applies transaction t, made of 0 to 7 datoms: up to five random ones, half the time a
  // retraction of a datom that holds now (if there is one), and one time in three a schema datom.
  // An empty transaction is a valid case.
  void step(uint64_t t) {
    std::vector<Datom> datoms;
    const int n = pick(6);
    for (int i = 0; i < n; ++i) datoms.push_back(random_datom(t));
    const std::vector<Datom> current = scan(db_, Index::Eavt);
    if (!current.empty() && pick(2) == 0) {
      // Takes entity, attribute and value from a present datom, so this retraction really removes
      // something. Retractions from random_datom() often name facts that do not hold.
      Datom d = current[pick(current.size())];
      d.added = false;
      d.tx = tx_of(t);
      datoms.push_back(d);
    }
    if (pick(3) == 0) datoms.push_back(schema_datom(t));
    // Varies where the schema datom and the retractions stand among the other datoms of the same
    // transaction.
    std::shuffle(datoms.begin(), datoms.end(), rng_);
    // Instants are drawn from 1000, 1010 up to 1040, so they repeat and can go backwards while t
    // rises.
    db_ = db_.with_transaction_at(t, 1000 + static_cast<int64_t>(pick(5)) * 10, std::move(datoms));
  }

 private:
  Value intern(const char* ns, const char* name) {
    return Value::Keyword(interner_.intern(Keyword(std::string(ns), std::string(name))));
  }
  // Returns 0 to n - 1. n must be at least 1, since n - 1 wraps around for 0; step() therefore
  // checks current.empty() first.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // The kind of value is drawn without regard to the attribute's declared type. The ranges are
  // tiny so that equal facts recur, and the references 1 to 6 are the same ids that random_datom()
  // uses as entities.
  Value random_value() {
    switch (pick(4)) {
      case 0:
        return Value::Long(static_cast<int64_t>(pick(4)));
      case 1:
        return Value::Ref(EntityId(1 + pick(6)));
      case 2:
        return Value::Str(std::string(1, static_cast<char>('a' + pick(3))));
      default:
        return names_[pick(names_.size())];
    }
  }

  Datom random_datom(uint64_t t) {
    Datom d = add(1 + pick(6), kAttrs[pick(std::size(kAttrs))], random_value(), t);
    d.added = pick(4) != 0;
    return d;
  }

  // kOutside is also one of the seven kAttrs, so it is drawn with probability 1/2 + 1/2 * 1/7 =
  // 4/7.
  Datom schema_datom(uint64_t t) {
    // Half of them define attributes outside partition 0, where only a
    // coverage change tells that the indexes must be rebuilt.
    const uint64_t e = pick(2) == 0 ? kOutside : kAttrs[pick(std::size(kAttrs))];
    // One in three withdraws a definition, so attributes can lose properties as well as gain them.
    const bool added = pick(3) != 0;
    switch (pick(7)) {
      case 0:
        return Datom{EntityId(e), EntityId(40), types_[pick(types_.size())], tx_of(t), added};
      case 1:
        return Datom{EntityId(e), EntityId(42), uniques_[pick(uniques_.size())], tx_of(t), added};
      case 2:
        return Datom{EntityId(e), EntityId(44), Value::Bool(pick(2) == 0), tx_of(t), added};
      case 3:
        return Datom{EntityId(e), EntityId(45), Value::Bool(pick(2) == 0), tx_of(t), added};
      case 4:
        return Datom{EntityId(e), EntityId(41), many_, tx_of(t), added};
      case 5:
        return Datom{EntityId(e), EntityId(80), Value::Ref(EntityId(7)), tx_of(t), added};
      default:  // a new ident, often for an enumerated entity outside partition 0
        // This case ignores e and added: it draws its own entity and is always an assertion.
        return Datom{EntityId(pick(2) == 0 ? kOutside + 1 : 1 + pick(6)), EntityId(10),
                     names_[pick(names_.size())], tx_of(t), true};
    }
  }

  std::mt19937 rng_;
  KeywordInterner interner_;
  std::vector<Value> types_, uniques_, names_;
  Value many_;
  Db db_;
};

TEST(IncrementalPropertyTest, MaintainedIndexesAndStatsEqualARebuild) {
  int incremental = 0, steps = 0;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    Generator gen(seed);
    for (uint64_t t = 1; t <= 30; ++t) {
      // A copy, because step() replaces the generator's value and the old one is checked again at
      // the end of the pass.
      const Db before = gen.db();
      // Asks for indexes and statistics ahead of the step, so that the old value has them and the
      // later comparison can show whether the step disturbed them.
      before.indexes();
      before.planner_stats();
      const auto before_eavt = entries(before, Index::Eavt);
      const auto before_stats = before.planner_stats();
      gen.step(t);
      const Db& db = gen.db();
      ++steps;
      // Has to be read before entries() or scan() touches db, because reading an index may itself
      // build it and every step would then count as incremental.
      if (db.indexes_built()) ++incremental;
      // Going to the history view and back gives the same datoms without built indexes. The
      // assertion below guards this: if the indexes were carried along, the comparison would check
      // them against themselves.
      const Db rebuilt = db.history().with_view(DbView::Current());
      ASSERT_FALSE(rebuilt.indexes_built());
      const std::string where = "seed " + std::to_string(seed) + " t " + std::to_string(t);
      for (Index index : {Index::Eavt, Index::Aevt, Index::Avet, Index::Vaet})
        ASSERT_EQ(entries(db, index), entries(rebuilt, index))
            << where << " index " << static_cast<int>(index);
      ASSERT_EQ(db.planner_stats(), rebuilt.planner_stats()) << where;
      // Every view against the reference model.
      std::vector<Datom> log;
      for (const auto& d : db.recorded()) log.push_back(*d);
      // The bounds move with t: AsOf(0) and Since(0) at t = 1, AsOf(15) and Since(10) at t = 30.
      for (DbView v : {DbView::History(), DbView::AsOf(t / 2), DbView::Since(t / 3), DbView::Current()}) {
        const Db view = db.with_view(v);
        // The model filters the log once for each view; its other three index orders and its
        // statistics are derived from this list.
        const std::vector<Datom> eavt = model_eavt(log, v, db.schema(), db.basis_t());
        for (Index index : {Index::Eavt, Index::Aevt, Index::Avet, Index::Vaet})
          ASSERT_EQ(scan(view, index), model_index(eavt, index, db.schema())) << where << " " << v.debug();
        ASSERT_EQ(view.planner_stats(), model_stats(eavt, db.schema())) << where << " " << v.debug();
      }
      // The previous value is untouched.
      ASSERT_EQ(entries(before, Index::Eavt), before_eavt) << where;
      ASSERT_EQ(before.planner_stats(), before_stats) << where;
    }
  }
  // Most steps must have taken the incremental path, or the test proves little.
  EXPECT_GT(incremental, steps / 2);
}

}  // namespace
}  // namespace tolvek_db_test
