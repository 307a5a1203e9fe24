// Built-in attributes, the idents table and schema derivation from datoms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/keyword_interner.h"
#include "db/bootstrap.h"
#include "db/schema_datoms.h"
#include "db_model.h"

namespace tolvek_db_test {
namespace {

using tolvek_core::Cardinality;
using tolvek_core::Keyword;
using tolvek_core::KeywordInterner;
using tolvek_core::Unique;
using tolvek_core::ValueType;
using tolvek_db::Idents;
namespace sd = tolvek_db::schemadatoms;

Keyword kw(const char* ns, const char* name) { return Keyword(std::string(ns), std::string(name)); }

// An insert writes a keyword-to-id map and an id-to-keyword map, and removes nothing from either.
// After a rename both names still resolve to 5, while looking up 5 gives the newest name.
TEST(IdentsTest, InsertKeepsOlderNames) {
  Idents ids;
  ids.insert(kw("a", "one"), EntityId(5));
  ids.insert(kw("a", "two"), EntityId(5));
  EXPECT_EQ(*ids.ident(EntityId(5)), kw("a", "two"));
  EXPECT_EQ(ids.entid(kw("a", "one")), EntityId(5));
  EXPECT_EQ(ids.entid(kw("a", "two")), EntityId(5));
  ids.insert(kw("a", "two"), EntityId(6));
  EXPECT_EQ(*ids.ident(EntityId(5)), kw("a", "two"));  // the older id keeps its keyword
  EXPECT_EQ(ids.entid(kw("a", "two")), EntityId(6));
  EXPECT_EQ(ids.ident(EntityId(7)), nullptr);
  EXPECT_EQ(ids.entid(kw("b", "x")), std::nullopt);
}

// Insertion order must not matter. A keyword without a namespace sorts before one with a
// namespace, so id 7 leads the first map although 5 leads the second.
TEST(IdentsTest, DebugFormListsBothMapsInKeyOrder) {
  Idents ids;
  ids.insert(kw("b", "x"), EntityId(5));
  ids.insert(Keyword(std::nullopt, "a"), EntityId(7));
  EXPECT_EQ(ids.debug(),
            "Idents { by_keyword: {Keyword { namespace: None, name: \"a\" }: EntityId(7), "
            "Keyword { namespace: Some(\"b\"), name: \"x\" }: EntityId(5)}, "
            "by_id: {EntityId(5): Keyword { namespace: Some(\"b\"), name: \"x\" }, "
            "EntityId(7): Keyword { namespace: None, name: \"a\" }} }");
  EXPECT_EQ(Idents().debug(), "Idents { by_keyword: {}, by_id: {} }");
}

TEST(BootstrapTest, BuiltInAttributes) {
  struct Row {
    const char* ns;
    const char* name;
    uint64_t id;
    ValueType type;
    Cardinality card;
    std::optional<Unique> unique;
    bool indexed;
  };
  const auto One = Cardinality::One, Many = Cardinality::Many;
  const Row want[] = {
      {"db", "ident", 10, ValueType::Keyword, One, Unique::Identity, true},
      {"db", "valueType", 40, ValueType::Keyword, One, {}, false},
      {"db", "cardinality", 41, ValueType::Keyword, One, {}, false},
      {"db", "unique", 42, ValueType::Keyword, One, {}, false},
      {"db", "isComponent", 43, ValueType::Bool, One, {}, false},
      {"db", "index", 44, ValueType::Bool, One, {}, false},
      {"db", "noHistory", 45, ValueType::Bool, One, {}, false},
      {"db", "txInstant", 50, ValueType::Instant, One, {}, true},
      {"db", "doc", 62, ValueType::Str, One, {}, false},
      {"db", "protection", 80, ValueType::Ref, One, {}, false},
      {"db", "retired", 81, ValueType::Bool, One, {}, false},
      {"db.schemaUpdate", "requester", 90, ValueType::Str, One, {}, false},
      {"db.schemaUpdate", "desiredDigest", 91, ValueType::Str, One, {}, false},
      {"db.schemaUpdate", "planDigest", 92, ValueType::Str, One, {}, false},
      {"db.schemaUpdate", "observedBasis", 93, ValueType::Long, One, {}, false},
      {"db.schemaUpdate", "tool", 94, ValueType::Str, One, {}, false},
      {"db.schemaUpdate", "class", 95, ValueType::Str, Many, {}, false},
      {"db.schemaUpdate", "ack", 96, ValueType::Str, Many, {}, false},
  };
  const auto got = tolvek_db::bootstrap::attributes();
  // The sizes must match before the loop indexes both lists. Rows are compared by position, so the
  // order of the built-ins is checked too.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    const Row& w = want[i];
    EXPECT_EQ(got[i].keyword, kw(w.ns, w.name)) << i;
    EXPECT_EQ(got[i].attribute, attr(w.id, w.type, w.indexed, false, w.unique, w.card)) << i;
  }
}

TEST(BootstrapTest, InstallReplacesAndIsIdempotent) {
  Schema s;
  // Plants wrong records under three built-in ids, including the first and last of the list, so
  // that install has to overwrite them and not just fill gaps. Attribute 500 is not a built-in and
  // must survive.
  for (uint64_t id : {10, 40, 96}) s.insert(attr(id, ValueType::Uuid, false, true));
  s.insert(attr(500, ValueType::Long));
  Idents ids;
  tolvek_db::bootstrap::install(s, ids);
  const Schema once = s;
  const Idents ids_once = ids;
  tolvek_db::bootstrap::install(s, ids);
  EXPECT_EQ(s, once);
  EXPECT_EQ(ids, ids_once);
  EXPECT_EQ(s.get(EntityId(10))->value_type, ValueType::Keyword);
  EXPECT_FALSE(s.get(EntityId(96))->no_history);
  EXPECT_NE(s.get(EntityId(500)), nullptr);
  // One entry for each of the 18 built-in attributes; the second install added none.
  EXPECT_EQ(ids.by_id().size(), 18u);
}

// The lookup ignores the namespace, even a missing one, and is case-sensitive: "long" is a type
// but "Long" is not.
TEST(SchemaDatomsTest, ValueTypeByNameOnly) {
  const std::pair<const char*, std::optional<ValueType>> rows[] = {
      {"boolean", ValueType::Bool},    {"long", ValueType::Long},   {"double", ValueType::Double},
      {"instant", ValueType::Instant}, {"uuid", ValueType::Uuid},   {"keyword", ValueType::Keyword},
      {"string", ValueType::Str},      {"bytes", ValueType::Bytes}, {"ref", ValueType::Ref},
      {"text", std::nullopt},          {"Long", std::nullopt},      {"", std::nullopt},
  };
  for (const auto& [name, want] : rows) {
    EXPECT_EQ(sd::value_type_of(kw("db.type", name)), want) << name;
    EXPECT_EQ(sd::value_type_of(kw("other", name)), want) << name;
  }
  EXPECT_EQ(sd::value_type_of(Keyword(std::nullopt, "string")), ValueType::Str);
}

TEST(SchemaDatomsTest, ChangesSchemaOnlyInPartitionZero) {
  // The partition sits above bit 42 of the entity id, so this is entity 5 in partition 2, while a
  // small id such as 100 lies in partition 0.
  const EntityId outside((uint64_t{2} << 42) | 5);
  const std::vector<Datom> enum_ident = {Datom{outside, EntityId(10), Value::Keyword(1), tx_of(1), true}};
  // Naming and schema are separate questions. Attribute 10 is :db/ident, so this datom touches
  // naming, but its entity lies outside partition 0 and the schema does not change.
  EXPECT_FALSE(sd::changes_schema(enum_ident));
  EXPECT_TRUE(sd::touches_naming(enum_ident));
  const std::vector<Datom> schema_doc = {add(100, 62, Value::Str("d"), 1)};
  EXPECT_TRUE(sd::changes_schema(schema_doc));
  // The entity is in partition 0 this time, but attributes 50 and 90 describe transactions and
  // schema updates, not an attribute's definition, so neither test fires.
  const std::vector<Datom> plain = {add(100, 50, Value::Instant(1), 1), add(100, 90, Value::Str("x"), 1)};
  EXPECT_FALSE(sd::changes_schema(plain));
  EXPECT_FALSE(sd::touches_naming(plain));
}

// Derivation over one fresh schema (the built-ins plus whatever a case adds).
class DeriveTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so the built-ins go into an empty schema and an
  // empty ident table.
  DeriveTest() { tolvek_db::bootstrap::install(schema, idents); }
  // Interns the keyword and wraps its id. The derivation must use this same interner, or it could
  // not turn the id back into a name.
  Value k(const char* ns, const char* name) { return Value::Keyword(interner.intern(kw(ns, name))); }
  void run(uint64_t t, const std::vector<Datom>& datoms) { sd::derive(schema, idents, interner, t, datoms); }
  const Attribute* get(uint64_t id) const { return schema.get(EntityId(id)); }

  Schema schema;
  Idents idents;
  KeywordInterner interner;
};

// The cardinality datom comes first on purpose. The value type has to be applied before it
// regardless of the datom order, because without an attribute record there would be nothing to set
// to Many.
TEST_F(DeriveTest, ValueTypeCreatesTheAttributeBeforeOtherRules) {
  run(1, {add(100, 41, k("db.cardinality", "many"), 1), add(100, 40, k("db.type", "long"), 1)});
  ASSERT_NE(get(100), nullptr);
  EXPECT_EQ(*get(100), attr(100, ValueType::Long, false, false, std::nullopt, Cardinality::Many));
}

// The first two entities have no value type at all. The other three have one that cannot be used:
// an unknown name, a value that is not a keyword, and a keyword id that does not resolve.
TEST_F(DeriveTest, RulesWithoutValueTypeCreateNothing) {
  run(1, {add(100, 41, k("db.cardinality", "many"), 1), add(101, 42, k("db.unique", "identity"), 1),
          add(102, 40, k("db.type", "text"), 1), add(103, 40, Value::Long(3), 1),
          add(104, 40, Value::Keyword(12345), 1)});  // an id the interner never issued
  for (uint64_t id : {100, 101, 102, 103, 104}) EXPECT_EQ(get(id), nullptr) << id;
}

// Setting unique also turns the index on, but retracting unique leaves the index in place. It
// takes a separate index datom with false, sent once the attribute is no longer unique, to turn it
// off.
TEST_F(DeriveTest, UniqueIndexSequence) {
  run(1, {add(100, 40, k("db.type", "string"), 1)});
  run(2, {add(100, 42, k("db.unique", "identity"), 2)});
  EXPECT_EQ(get(100)->unique, Unique::Identity);
  EXPECT_TRUE(get(100)->indexed);
  run(3, {retract(100, 42, k("db.unique", "identity"), 3)});
  EXPECT_EQ(get(100)->unique, std::nullopt);
  EXPECT_TRUE(get(100)->indexed);
  run(4, {add(100, 44, Value::Bool(false), 4)});
  EXPECT_FALSE(get(100)->indexed);
  run(5, {add(100, 42, k("db.unique", "value"), 5), add(100, 44, Value::Bool(false), 5)});
  EXPECT_EQ(get(100)->unique, Unique::Value);
  EXPECT_TRUE(get(100)->indexed);  // index false cannot unindex a unique attribute
  // An unknown name is ignored, not read as a removal, so the unique setting from step 5 stays.
  run(6, {add(100, 42, k("db.unique", "sometimes"), 6)});
  EXPECT_EQ(get(100)->unique, Unique::Value);
}

TEST_F(DeriveTest, BooleanFlagsNeedTrue) {
  run(1, {add(100, 40, k("db.type", "ref"), 1)});
  struct Row {
    uint64_t a;
    Value v;
    bool want;
  };
  // Rows run in order on one attribute, and flags carry over. Each second row for a flag follows
  // one that set it, so a value other than Bool(true) must clear the flag, not merely fail to set
  // it.
  const Row rows[] = {
      {43, Value::Bool(true), true},   {43, Value::Long(1), false},   {45, Value::Bool(true), true},
      {45, Value::Str("true"), false}, {81, Value::Bool(true), true}, {81, Value::Long(1), false},
  };
  for (const Row& r : rows) {
    run(2, {add(100, r.a, r.v, 2)});
    const bool got = r.a == 43 ? get(100)->is_component
                               : (r.a == 45 ? get(100)->no_history : schema.is_retired(EntityId(100)));
    EXPECT_EQ(got, r.want) << r.a << " " << r.v.debug();
  }
  run(3, {retract(100, 45, Value::Bool(true), 3)});
  EXPECT_FALSE(get(100)->no_history);
}

TEST_F(DeriveTest, DocAssertedAndRetractedInOneTransactionIsRemoved) {
  run(1, {add(100, 40, k("db.type", "long"), 1), add(100, 62, Value::Str("old"), 1)});
  EXPECT_EQ(*schema.doc(EntityId(100)), "old");
  // The matching retraction cancels the new text, and the result is no doc at all: the "old" text
  // from the first transaction does not come back.
  run(2, {add(100, 62, Value::Str("new"), 2), retract(100, 62, Value::Str("new"), 2)});
  EXPECT_EQ(schema.doc(EntityId(100)), nullptr);
  run(3, {add(100, 62, Value::Str("a"), 3), retract(100, 62, Value::Str("other"), 3)});
  EXPECT_EQ(*schema.doc(EntityId(100)), "a");  // a retraction of another value leaves the entry
  // Docs are stored by entity id and do not need an attribute record, unlike cardinality or
  // unique.
  run(4, {add(777, 62, Value::Str("no attribute"), 4)});
  EXPECT_EQ(*schema.doc(EntityId(777)), "no attribute");
  EXPECT_EQ(get(777), nullptr);
}

// The timeline records changes, not datoms. Of the five transactions from 2 to 6, the repeated
// assertion at 3 and the repeated retraction at 5 add nothing, which leaves entries at 2, 4 and 6,
// with no class at 4.
TEST_F(DeriveTest, ProtectionTimeline) {
  run(1, {add(100, 40, k("db.type", "string"), 1)});
  using tolvek_core::ProtectionChange;
  run(2, {add(100, 80, Value::Ref(EntityId(7)), 2)});
  run(3, {add(100, 80, Value::Ref(EntityId(7)), 3)});  // same class: nothing appended
  run(4, {retract(100, 80, Value::Ref(EntityId(7)), 4)});
  run(5, {retract(100, 80, Value::Ref(EntityId(7)), 5)});  // already unprotected
  run(6, {add(100, 80, Value::Ref(EntityId(8)), 6)});
  const std::vector<ProtectionChange> want = {{2, EntityId(7)}, {4, std::nullopt}, {6, EntityId(8)}};
  EXPECT_EQ(schema.protection(EntityId(100)).entries, want);
  run(7, {retract(200, 80, Value::Ref(EntityId(7)), 7)});  // empty timeline, no class: nothing
  EXPECT_TRUE(schema.protection(EntityId(200)).empty());
}

// Neither a retraction nor a rename removes a name, so code that still uses person/name keeps
// finding entity 100. A value that is not a keyword adds no ident.
TEST_F(DeriveTest, IdentsOnlyGrow) {
  run(1, {add(100, 10, k("person", "name"), 1)});
  EXPECT_EQ(idents.entid(kw("person", "name")), EntityId(100));
  run(2, {retract(100, 10, k("person", "name"), 2)});
  EXPECT_EQ(idents.entid(kw("person", "name")), EntityId(100));
  run(3, {add(100, 10, k("person", "fullName"), 3), add(101, 10, Value::Str("not a keyword"), 3)});
  EXPECT_EQ(idents.entid(kw("person", "name")), EntityId(100));
  EXPECT_EQ(idents.entid(kw("person", "fullName")), EntityId(100));
  EXPECT_EQ(idents.ident(EntityId(101)), nullptr);
}

TEST_F(DeriveTest, UnknownOrRetractedValuesLeaveAnExistingAttributeAlone) {
  run(1, {add(100, 40, k("db.type", "long"), 1), add(100, 41, k("db.cardinality", "many"), 1)});
  // A copy, because get returns a pointer into the schema that the following runs update;
  // comparing through that pointer would prove nothing.
  const Attribute before = *get(100);
  run(2, {add(100, 40, k("db.type", "text"), 2)});             // no such type name
  run(3, {retract(100, 40, k("db.type", "long"), 3)});         // the entry ends as none
  run(4, {add(100, 41, k("db.cardinality", "several"), 4)});   // no such cardinality name
  run(5, {retract(100, 41, k("db.cardinality", "many"), 5)});  // none: no change
  run(6, {add(100, 42, Value::Bool(true), 6)});                // not a keyword
  EXPECT_EQ(*get(100), before);
  run(7, {add(100, 41, k("other", "one"), 7)});  // the name alone decides
  EXPECT_EQ(get(100)->cardinality, Cardinality::One);
}

// Derivation itself does not look at the partition. An entity in partition 3 becomes an attribute
// in full, including the index that unique brings, although changes_schema only reports partition
// 0.
TEST_F(DeriveTest, RulesApplyOutsidePartitionZero) {
  const uint64_t e = (uint64_t{3} << 42) | 9;
  run(1, {add(e, 40, k("db.type", "long"), 1), add(e, 42, k("db.unique", "value"), 1)});
  ASSERT_NE(get(e), nullptr);
  EXPECT_TRUE(get(e)->indexed);
}

}  // namespace
}  // namespace tolvek_db_test
