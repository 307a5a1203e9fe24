// Pulls of protected values, with a hydrator that holds no key (the class's
// missing-key policy decides, for every datom of every pulled entity,
// whether named in the pattern or not) and without one (nothing is opened).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ast_test_text.h"
#include "db/class_keys.h"
#include "db/hydrator.h"
#include "family_fixture.h"
#include "query/pull/pull.h"

namespace tolvek_query::test {
namespace {

using namespace family;  // NOLINT: entity and attribute names read as the fixture's
using tolvek_core::EntityId;
using tolvek_core::MissingKeyPolicy;

tolvek_db::Db with_policy(MissingKeyPolicy policy, tolvek_core::LegacyPlaintextPolicy legacy =
                                                       tolvek_core::LegacyPlaintextPolicy::Redact) {
  auto parts = family_parts();
  auto cls = *parts.schema.class_(EntityId(kPii));
  cls.on_missing_key = policy;
  cls.legacy_plaintext = legacy;
  parts.schema.insert_class(cls);
  // A value stored before the attribute was protected.
  parts.add(kBob, kSecret, Value::Str("plain"));
  return build(std::move(parts));
}

std::string pulled(const tolvek_db::Db& db, const char* pattern, uint64_t e, const tolvek_db::Hydrator* h) {
  auto r = pull::pull_with(db, edn(pattern), EntityId(e), h);
  return r.ok() ? r->display() : "error: " + r.error().display();
}

struct HydrateCase {
  MissingKeyPolicy policy;
  const char* pattern;
  uint64_t entity;
  const char* want;  // EDN text, or "error: ..."
};

TEST(PullHydrate, MissingKeyPolicies) {
  const std::string redacted = "#tolvek/redacted {:class :class/pii :type :db.type/string}";
  const HydrateCase cases[] = {
      {MissingKeyPolicy::Redact, "[:person/secret]", kAlice,
       "{:person/secret #tolvek/redacted {:class :class/pii :type :db.type/string}}"},
      {MissingKeyPolicy::Hide, "[:person/name :person/secret]", kAlice, "{:person/name \"Alice\"}"},
      {MissingKeyPolicy::Hide, "[:person/secret]", kAlice, "nil"},
      {MissingKeyPolicy::Hide, "[[:person/secret :default :hidden]]", kAlice, "{:person/secret :hidden}"},
      {MissingKeyPolicy::Hide, "[:person/secret]", kBob, "nil"},  // legacy plaintext
      {MissingKeyPolicy::Error, "[:person/name]", kAlice,
       "error: protection class 150 is not readable without its key"},
      {MissingKeyPolicy::Error, "[]", kAlice, "error: protection class 150 is not readable without its key"},
      {MissingKeyPolicy::Error, "[{:person/_parent [:person/name]}]", kCarol, "nil"},
      {MissingKeyPolicy::Error, "[:person/name {:person/parent [:person/name]}]", kBob,
       "error: protection class 150 is not readable without its key"},
      {MissingKeyPolicy::Error, "[:person/name]", kDave, "{:person/name \"Dave\"}"},
  };
  const tolvek_db::Hydrator hydrator{tolvek_db::ClassKeys{}};
  for (const auto& c : cases) {
    const auto db = with_policy(c.policy);
    const std::string want = std::string(c.want).rfind("error: ", 0) == 0 ? c.want : edn(c.want).display();
    EXPECT_EQ(pulled(db, c.pattern, c.entity, &hydrator), want) << c.pattern << " on " << c.entity;
  }
}

TEST(PullHydrate, WildcardLeavesHiddenAttributesOut) {
  const tolvek_db::Hydrator hydrator{tolvek_db::ClassKeys{}};
  const auto db = with_policy(MissingKeyPolicy::Hide);
  auto r = pull::pull_with(db, edn("[*]"), EntityId(kAlice), &hydrator);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->get(edn(":person/secret")), nullptr);
  EXPECT_NE(r->get(edn(":person/name")), nullptr);
}

// Without a hydrator nothing is opened and no missing-key policy applies:
// the sealed value and the legacy plaintext a class redacts both show
// redacted; only a class that passes legacy plaintext through shows it.
TEST(PullHydrate, WithoutAHydratorEveryPolicyRedacts) {
  using tolvek_core::LegacyPlaintextPolicy;
  const std::string redacted = "{:person/secret #tolvek/redacted {:class :class/pii :type :db.type/string}}";
  for (auto policy : {MissingKeyPolicy::Redact, MissingKeyPolicy::Hide, MissingKeyPolicy::Error}) {
    for (auto legacy : {LegacyPlaintextPolicy::Redact, LegacyPlaintextPolicy::PassThrough}) {
      const auto db = with_policy(policy, legacy);
      const char* legacy_shown =
          legacy == LegacyPlaintextPolicy::Redact ? redacted.c_str() : "{:person/secret \"plain\"}";
      SCOPED_TRACE(std::string(tolvek_core::debug_name(policy)) + " / " +
                   std::string(tolvek_core::debug_name(legacy)));
      EXPECT_EQ(pulled(db, "[:person/secret]", kAlice, nullptr), edn(redacted).display());
      EXPECT_EQ(pulled(db, "[:person/secret]", kBob, nullptr), edn(legacy_shown).display());
      // Dave's parent is Bob.
      EXPECT_EQ(pulled(db, "[{:person/parent [:person/secret]}]", kDave, nullptr),
                edn("{:person/parent [" + std::string(legacy_shown) + "]}").display());
    }
  }
}

TEST(PullHydrate, ProtectionErrorsBecomeTypeErrors) {
  auto parts = family_parts();
  parts.schema.set_protection(EntityId(kSecret), tolvek_core::ProtectionTimeline{{{kBasisT, EntityId(151)}}});
  parts.add(kBob, kSecret, Value::Str("plain"));
  const auto db = build(std::move(parts));
  const tolvek_db::Hydrator hydrator{tolvek_db::ClassKeys{}};
  EXPECT_EQ(pulled(db, "[:person/name]", kAlice, &hydrator),
            "error: type error: protection class 151 is not installed");
  // Without a hydrator a sealed value needs no class; a legacy plaintext
  // does, to learn whether it may be shown.
  EXPECT_EQ(pulled(db, "[:person/name]", kAlice, nullptr), edn("{:person/name \"Alice\"}").display());
  EXPECT_EQ(pulled(db, "[:person/name]", kBob, nullptr),
            "error: type error: protection class 151 is not installed");
}

}  // namespace
}  // namespace tolvek_query::test
