/*
 * Checks the schema as a group of tables keyed by entity id: attributes, protection classes,
 * protection timelines, docs and retired ids. Storing under a known id replaces what was there,
 * and storing an empty timeline or an absent doc removes the entry. Lookups answer null for an
 * unknown id, except for protection, which answers the shared UNPROTECTED object. The helpers at
 * the top fill in only a few fields and leave the rest at their defaults, which the debug text
 * test makes visible.
 */
#include "core/schema.h"

#include <gtest/gtest.h>

namespace tolvek_core {
namespace {

// The unset fields keep their defaults: cardinality One, no uniqueness and all three flags false.
Attribute attr(uint64_t id, ValueType t) {
  Attribute a;
  a.id = EntityId(id);
  a.value_type = t;
  return a;
}

ProtectionClass cls(uint64_t id, std::string key_id) {
  ProtectionClass c;
  c.id = EntityId(id);
  c.key_id = std::move(key_id);
  return c;
}

ProtectionTimeline timeline(std::initializer_list<ProtectionChange> entries) {
  return ProtectionTimeline{entries};
}

// A timeline entry pairs a number with an optional class, and only the last entry decides whether
// the attribute is protected now. Earlier entries stay in the timeline as history, which is why
// two are still counted after protection ends.
TEST(SchemaTest, ProtectionFollowsTheLastTimelineEntry) {
  Schema s;
  const EntityId a(10);
  // Compares addresses, not contents: without an entry the reference must be to the one shared
  // object.
  EXPECT_EQ(&s.protection(a), &UNPROTECTED);
  EXPECT_TRUE(s.protection(a).empty());
  EXPECT_FALSE(s.is_protected(a));

  s.set_protection(a, timeline({{5, EntityId(7)}}));
  EXPECT_TRUE(s.is_protected(a));
  // The last entry has no class: unprotected although an earlier one named a class.
  s.set_protection(a, timeline({{5, EntityId(7)}, {9, std::nullopt}}));
  EXPECT_FALSE(s.is_protected(a));
  EXPECT_EQ(s.protection(a).entries.size(), 2u);

  // An empty timeline removes the entry.
  s.set_protection(a, ProtectionTimeline{});
  EXPECT_EQ(&s.protection(a), &UNPROTECTED);
  // Looks at the table itself, because is_protected would also be false if an empty timeline had
  // been stored.
  EXPECT_TRUE(s.protections().empty());
}

TEST(SchemaTest, InsertReplacesWholeDefinitions) {
  Schema s;
  Attribute first = attr(10, ValueType::Str);
  // Set only on the first definition. Comparing with a fresh attribute afterwards shows that
  // neither setting survived, so the definitions are not merged.
  first.unique = Unique::Identity;
  first.indexed = true;
  s.insert(first);
  s.insert(attr(10, ValueType::Long));
  // Stops the test on null, as the next line dereferences the pointer.
  ASSERT_NE(s.get(EntityId(10)), nullptr);
  EXPECT_EQ(*s.get(EntityId(10)), attr(10, ValueType::Long));
  EXPECT_EQ(s.get(EntityId(11)), nullptr);

  s.insert_class(cls(7, "k1"));
  ProtectionClass second = cls(7, "k2");
  second.current_epoch = 3;
  s.insert_class(second);
  ASSERT_NE(s.class_(EntityId(7)), nullptr);
  EXPECT_EQ(*s.class_(EntityId(7)), second);
  EXPECT_EQ(s.class_(EntityId(8)), nullptr);
}

TEST(SchemaTest, DocsAndRetiredSetsAddAndRemoveIdempotently) {
  Schema s;
  const Schema empty;
  // Clearing what was never set must leave no trace, so the schema still equals an empty one.
  s.set_doc(EntityId(10), std::nullopt);
  s.set_retired(EntityId(10), false);
  EXPECT_EQ(s, empty);

  s.set_doc(EntityId(10), "first");
  s.set_doc(EntityId(10), "second");
  ASSERT_NE(s.doc(EntityId(10)), nullptr);
  EXPECT_EQ(*s.doc(EntityId(10)), "second");
  s.set_doc(EntityId(10), std::nullopt);
  EXPECT_EQ(s.doc(EntityId(10)), nullptr);

  s.set_retired(EntityId(10), true);
  s.set_retired(EntityId(10), true);
  EXPECT_TRUE(s.is_retired(EntityId(10)));
  // The id was retired twice but is held once, so a single call with false is enough to bring it
  // back.
  EXPECT_EQ(s.retired().size(), 1u);
  s.set_retired(EntityId(10), false);
  EXPECT_FALSE(s.is_retired(EntityId(10)));
}

TEST(SchemaTest, CopiesAreIndependent) {
  Schema s;
  s.insert(attr(10, ValueType::Str));
  s.set_protection(EntityId(10), timeline({{1, EntityId(7)}}));
  // From here on just the copy is changed, once in each table, and the original is then read back.
  // A table shared between the two would show the change.
  Schema copy = s;
  copy.insert(attr(10, ValueType::Long));
  copy.insert_class(cls(7, "k"));
  copy.set_protection(EntityId(10), ProtectionTimeline{});
  copy.set_doc(EntityId(10), "doc");
  copy.set_retired(EntityId(10), true);
  EXPECT_EQ(s.get(EntityId(10))->value_type, ValueType::Str);
  EXPECT_EQ(s.class_(EntityId(7)), nullptr);
  EXPECT_TRUE(s.is_protected(EntityId(10)));
  EXPECT_EQ(s.doc(EntityId(10)), nullptr);
  EXPECT_FALSE(s.is_retired(EntityId(10)));
}

TEST(SchemaTest, DebugFormListsFieldsInIdOrder) {
  Schema s;
  Attribute a = attr(11, ValueType::Ref);
  a.cardinality = Cardinality::Many;
  a.unique = Unique::Value;
  a.is_component = true;
  a.no_history = true;
  s.insert(a);
  // Inserted after 11 but printed before it, as with the retired ids 12 and 3 below, so the text
  // does not depend on insertion order.
  s.insert(attr(10, ValueType::Str));
  // The quote in the key id has to come out escaped. The expected literal is itself escaped, so
  // \\\" there stands for a backslash and a quote.
  ProtectionClass c = cls(7, "key\"1");
  c.padding = 16;
  c.scope = ProtectionScope::Entity;
  c.on_missing_key = MissingKeyPolicy::Hide;
  c.legacy_plaintext = LegacyPlaintextPolicy::PassThrough;
  c.current_epoch = 2;
  s.insert_class(c);
  s.set_protection(EntityId(10), timeline({{5, EntityId(7)}, {9, std::nullopt}}));
  s.set_doc(EntityId(10), "a doc");
  s.set_retired(EntityId(12), true);
  s.set_retired(EntityId(3), true);
  // Optional fields print as None or Some(...), so padding 16 becomes Some(16). The algorithm is
  // not set above and shows its default. Each id appears twice, as the map key and as a field of
  // the definition.
  EXPECT_EQ(
      s.debug(),
      "Schema { attrs: {"
      "EntityId(10): Attribute { id: EntityId(10), value_type: Str, cardinality: One, unique: None, "
      "is_component: false, indexed: false, no_history: false }, "
      "EntityId(11): Attribute { id: EntityId(11), value_type: Ref, cardinality: Many, unique: Some(Value), "
      "is_component: true, indexed: false, no_history: true }}, "
      "classes: {EntityId(7): ProtectionClass { id: EntityId(7), key_id: \"key\\\"1\", algorithm: "
      "Aes256GcmSiv, scope: Entity, padding: Some(16), on_missing_key: Hide, legacy_plaintext: PassThrough, "
      "current_epoch: 2 }}, "
      "protection: {EntityId(10): ProtectionTimeline([(5, Some(EntityId(7))), (9, None)])}, "
      "docs: {EntityId(10): \"a doc\"}, retired: {EntityId(3), EntityId(12)} }");
  EXPECT_EQ(UNPROTECTED.debug(), "ProtectionTimeline([])");
  EXPECT_EQ(Schema().debug(), "Schema { attrs: {}, classes: {}, protection: {}, docs: {}, retired: {} }");
}

// Mostly covers names that the debug text above does not reach, such as Redact, Error and
// Identity.
TEST(ProtectionTest, EnumerationDebugNames) {
  EXPECT_EQ(debug_name(SealAlgorithm::Aes256GcmSiv), "Aes256GcmSiv");
  EXPECT_EQ(debug_name(ProtectionScope::Attribute), "Attribute");
  EXPECT_EQ(debug_name(MissingKeyPolicy::Redact), "Redact");
  EXPECT_EQ(debug_name(MissingKeyPolicy::Error), "Error");
  EXPECT_EQ(debug_name(LegacyPlaintextPolicy::Redact), "Redact");
  EXPECT_EQ(debug_name(Unique::Identity), "Identity");
}

}  // namespace
}  // namespace tolvek_core
