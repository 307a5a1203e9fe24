// Key prefixes, coverage, single-datom inserts and the index reads of a value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "db/indexes.h"
#include "db_model.h"

namespace tolvek_db_test {
namespace {

using tolvek_core::ValueType;
using tolvek_db::key_prefix;

// The expected keys are put together from these encodings by hand, so the tests check the order of
// the components and not the encoding itself.
std::string be(uint64_t n) {
  std::string s;
  tolvek_core::encode_u64_into(n, s);
  return s;
}
std::string enc(const Value& v) {
  std::string s;
  v.encode_into(s);
  return s;
}

TEST(KeyPrefixTest, LeadingRunOfGivenComponents) {
  // Ids and value all differ, so a key with two components swapped cannot pass by accident.
  const EntityId e(7), a(11);
  const Value v = Value::Long(3);
  const std::string E = be(7), A = be(11), V = enc(v);
  struct Row {
    bool ge, ga, gv;
    std::string eavt, aevt, avet, vaet;
  };
  // A prefix takes components in the order of its index and stops at the first one missing. With e
  // and v but no a, EAVT gives only E, AEVT and AVET give nothing because a comes first, and VAET
  // gives V.
  const Row rows[] = {
      {true, true, true, E + A + V, A + E + V, A + V + E, V + A + E},
      {true, true, false, E + A, A + E, A, ""},
      {true, false, true, E, "", "", V},
      {false, true, true, "", A, A + V, V + A},
      {true, false, false, E, "", "", ""},
      {false, true, false, "", A, A, ""},
      {false, false, true, "", "", "", V},
      {false, false, false, "", "", "", ""},
  };
  for (const Row& r : rows) {
    std::optional<EntityId> oe = r.ge ? std::optional(e) : std::nullopt;
    std::optional<EntityId> oa = r.ga ? std::optional(a) : std::nullopt;
    std::optional<Value> ov = r.gv ? std::optional(v) : std::nullopt;
    const std::string given = std::string(r.ge ? "e" : "") + (r.ga ? "a" : "") + (r.gv ? "v" : "");
    EXPECT_EQ(key_prefix(Index::Eavt, oe, oa, ov), r.eavt) << given;
    EXPECT_EQ(key_prefix(Index::Aevt, oe, oa, ov), r.aevt) << given;
    EXPECT_EQ(key_prefix(Index::Avet, oe, oa, ov), r.avet) << given;
    EXPECT_EQ(key_prefix(Index::Vaet, oe, oa, ov), r.vaet) << given;
  }
  // A reference value is encoded as a value, tag included.
  EXPECT_EQ(key_prefix(Index::Vaet, std::nullopt, std::nullopt, Value::Ref(EntityId(5))),
            std::string(1, '\x90') + be(5).substr(0));
  // A number that names no index yields the empty prefix, not an error, even with all components
  // given.
  EXPECT_EQ(key_prefix(static_cast<Index>(9), e, a, v), "");
}

// Attribute 1 is neither indexed nor unique, 2 is indexed, 3 is unique, and 4 is absent from the
// schema, which counts as not covered.
TEST(AvetCoveredTest, IndexedOrUniqueAttributesOfTheSchema) {
  Schema s;
  s.insert(attr(1, ValueType::Long));
  s.insert(attr(2, ValueType::Long, true));
  s.insert(attr(3, ValueType::Long, false, false, tolvek_core::Unique::Value));
  EXPECT_FALSE(tolvek_db::avet_covered(s, EntityId(1)));
  EXPECT_TRUE(tolvek_db::avet_covered(s, EntityId(2)));
  EXPECT_TRUE(tolvek_db::avet_covered(s, EntityId(3)));
  EXPECT_FALSE(tolvek_db::avet_covered(s, EntityId(4)));
}

TEST(InsertDatomTest, ChoosesIndexesAndKeyForm) {
  Schema s;
  s.insert(attr(2, ValueType::Ref, true));
  s.insert(attr(3, ValueType::Long));
  Indexes maps;
  auto ref = std::make_shared<const Datom>(add(1, 2, Value::Ref(EntityId(9)), 4));
  auto plain = std::make_shared<const Datom>(add(1, 3, Value::Long(5), 4));
  // The last argument picks the key form: false for current keys, true for history keys.
  tolvek_db::insert_datom(maps, ref, s, false);
  tolvek_db::insert_datom(maps, plain, s, false);
  // Slots 0 to 3 are EAVT, AEVT, AVET and VAET. Both datoms enter the first two. Only ref enters
  // AVET, as attribute 2 is indexed, and only ref enters VAET, as its value is a reference.
  EXPECT_EQ(maps[0].size(), 2u);
  EXPECT_EQ(maps[1].size(), 2u);
  EXPECT_EQ(maps[2].size(), 1u);
  EXPECT_EQ(maps[3].size(), 1u);
  std::string k;
  ref->current_key_into(Index::Vaet, k);
  ASSERT_NE(maps[3].find(k), nullptr);
  // Same key again: replaced, not added.
  auto again = std::make_shared<const Datom>(add(1, 3, Value::Long(5), 6));
  // The transaction differs (6 instead of 4) but is not part of a current key, so the entry is
  // replaced and the size stays 2.
  tolvek_db::insert_datom(maps, again, s, false);
  EXPECT_EQ(maps[0].size(), 2u);
  // History keys carry the transaction word.
  Indexes hist;
  tolvek_db::insert_datom(hist, plain, s, true);
  tolvek_db::insert_datom(hist, again, s, true);
  // The same fact at transactions 4 and 6 makes two history entries, where the current form kept
  // one.
  EXPECT_EQ(hist[0].size(), 2u);
  // Entity 8, attribute 8, encoded Long 9 and transaction word 8 make 33 bytes.
  EXPECT_EQ(hist[0].begin().key().size(), 8 + 8 + 9 + 8u);
}

// Attribute 2 is declared as a reference and the sealed value carries the reference type, yet
// neither puts the datom in VAET. It is still found through EAVT.
TEST(InsertDatomTest, SealedReferenceIsNotInVaet) {
  Schema s;
  s.insert(attr(2, ValueType::Ref));
  tolvek_core::Sealed sealed;
  sealed.class_ = EntityId(77);
  sealed.vtype = ValueType::Ref;
  Indexes maps;
  tolvek_db::insert_datom(maps, std::make_shared<const Datom>(add(1, 2, Value::Sealed(sealed), 1)), s, false);
  EXPECT_EQ(maps[0].size(), 1u);
  EXPECT_TRUE(maps[3].empty());
}

// A value with a covered unique attribute, an uncovered one and refs.
class IndexReadsTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kEmail = 100;  // unique
  static constexpr uint64_t kName = 101;   // neither indexed nor unique
  static constexpr uint64_t kFriend = 102;
  static Schema schema() {
    Schema s;
    s.insert(attr(kEmail, ValueType::Str, false, false, tolvek_core::Unique::Identity));
    s.insert(attr(kName, ValueType::Str));
    s.insert(attr(kFriend, ValueType::Ref, false, false, std::nullopt, tolvek_core::Cardinality::Many));
    return s;
  }
  // Entity 1 keeps both kFriend references because that attribute has cardinality many; with
  // cardinality one they would compete.
  Db db = Db(schema()).with_transaction_at(
      1, 10,
      {add(1, kEmail, Value::Str("a@x"), 1), add(2, kEmail, Value::Str("c@x"), 1),
       add(1, kName, Value::Str("Ann"), 1), add(2, kName, Value::Str("Bob"), 1),
       add(1, kFriend, Value::Ref(EntityId(2)), 1), add(1, kFriend, Value::Ref(EntityId(3)), 1)});
};

// lookup() must check the entry it lands on. Seeking "b@x" stops at the entry for "c@x", so taking
// the first entry at or after the key would wrongly answer entity 2.
TEST_F(IndexReadsTest, LookupOnCoveredAndUncoveredAttributes) {
  struct Row {
    uint64_t a;
    Value v;
    std::optional<EntityId> want;
  };
  const Row rows[] = {
      {kEmail, Value::Str("a@x"), EntityId(1)},  {kEmail, Value::Str("c@x"), EntityId(2)},
      {kEmail, Value::Str("b@x"), std::nullopt},  // the next AVET entry holds another value
      {kEmail, Value::Str("z@x"), std::nullopt},  // the next entry belongs to another attribute
      {kName, Value::Str("Bob"), EntityId(2)},    // AEVT walk
      {kName, Value::Str("Cat"), std::nullopt},  {999, Value::Str("Ann"), std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(db.lookup(EntityId(r.a), r.v), r.want) << r.a << " " << r.v.debug();
  // Shows that kName has no AVET entries, so the "Bob" row above can only have been answered by
  // another index.
  EXPECT_TRUE(
      db.indexes()[2].prefix(key_prefix(Index::Avet, std::nullopt, EntityId(kName), nullptr)).empty());
}

TEST_F(IndexReadsTest, PrefixScansAndValues) {
  EXPECT_EQ(db.values(EntityId(1), EntityId(kFriend)),
            (std::vector<Value>{Value::Ref(EntityId(2)), Value::Ref(EntityId(3))}));
  // Entity 3 is only the target of a reference and has no kFriend datoms of its own, so the result
  // is empty.
  EXPECT_TRUE(db.values(EntityId(3), EntityId(kFriend)).empty());
  // A prefix whose first component is missing scans the whole index.
  const std::string whole = key_prefix(Index::Eavt, std::nullopt, EntityId(kName), nullptr);
  size_t n = 0;
  for (auto e : db.datoms_prefix(Index::Eavt, whole)) {
    (void)e;
    ++n;
  }
  // Compared with size() and not with the six datoms of the fixture, because a transaction also
  // records its own instant.
  EXPECT_EQ(n, db.indexes()[0].size());
  // Reverse references through VAET.
  std::vector<EntityId> who;
  // The value leads the VAET key, so a prefix holding just the reference finds whoever points at
  // entity 3 without naming an attribute.
  for (auto e : db.datoms_prefix(
           Index::Vaet, key_prefix(Index::Vaet, std::nullopt, std::nullopt, Value::Ref(EntityId(3)))))
    who.push_back(e.value->e);
  EXPECT_EQ(who, std::vector<EntityId>{EntityId(1)});
}

// The scan is read after the value it came from is destroyed, so it must itself keep alive the
// index that it walks.
TEST_F(IndexReadsTest, ScanOutlivesTheValue) {
  Db::Scan scan;
  {
    Db copy = db.with_transaction_at(2, 20, {add(5, kName, Value::Str("Eve"), 2)});
    scan = copy.datoms_prefix(Index::Aevt, key_prefix(Index::Aevt, std::nullopt, EntityId(kName), nullptr));
  }
  std::vector<std::string> names;
  for (auto e : scan) {
    // An AEVT key begins with the eight bytes of the attribute; any other start would mean that
    // the scan ran past its prefix.
    EXPECT_EQ(e.key.substr(0, 8), be(kName));
    names.emplace_back(e.value->v.as_str());
  }
  // The order comes from the entity ids 1, 2 and 5, not from the names.
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bob", "Eve"}));
}

}  // namespace
}  // namespace tolvek_db_test
