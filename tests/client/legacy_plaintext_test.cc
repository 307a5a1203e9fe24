// Legacy plaintext through every read of the local backend: a value stored
// unsealed before its attribute was protected shows as its class's
// legacy-plaintext policy says, whichever read reaches it (datoms, a
// pattern clause, a direct pull, a pull inside :find, nested or reverse).
// The reader holds no class key, as every Python peer.
//
//   :l/name    plain, unique identity   ann, ben
//   :l/note    class 60 (legacy Redact) ann "n-ann", ben "n-ben" (unsealed)
//   :l/memo    class 61 (PassThrough)   ann "m-ann" (unsealed)
//   :l/secret  class 61                 ann "s-ann" (sealed)
//   :l/friend  ref                      ann -> ben
//
// The classes protect their attributes from basis 2; basis 1 holds the
// unsealed values, basis 2 the sealed one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/db.h"
#include "client/local/hydrator_source.h"
#include "client/local/local_backend.h"
#include "common/run_to_end.h"
#include "core/schema.h"
#include "crypt/secret_key.h"
#include "db/class_keys.h"
#include "db/database.h"
#include "db/hydrator.h"
#include "db/protect.h"
#include "query/ast_test_text.h"

namespace tolvek_client_test {
namespace {

using tolvek_client::ClientView;
using tolvek_client::LocalDbBackend;
using tolvek_core::EntityId;
using tolvek_core::Value;
using tolvek_core::ValueType;
using tolvek_edn::Edn;

// Attributes, classes and people all become EntityId values, so their numbers must stay distinct.
// The expected texts below spell out 1000 and 1001, so a change to kAnn or kBen has to be made
// there too.
constexpr uint64_t kName = 101, kNote = 102, kMemo = 103, kSecret = 104, kFriend = 105;
constexpr uint64_t kRedacting = 60, kShowing = 61;
constexpr uint64_t kAnn = 1000, kBen = 1001;

// Builds the database in two steps: a snapshot at basis 1 with the unsealed values, then a
// transaction at basis 2 that adds the sealed one. The schema, protection included, is finished
// before the snapshot takes it over.
tolvek_db::Db legacy_db() {
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
  // Registers an attribute under one id in both the schema and the idents; the queries below refer
  // to it by the ident.
  auto attr = [&](uint64_t id, const char* name, ValueType type, bool unique = false) {
    tolvek_core::Attribute a;
    a.id = EntityId(id);
    a.value_type = type;
    if (unique) a.unique = tolvek_core::Unique::Identity;
    schema.insert(a);
    idents.insert(tolvek_core::Keyword::parse(name), EntityId(id));
  };
  attr(kName, "l/name", ValueType::Str, true);
  attr(kNote, "l/note", ValueType::Str);
  attr(kMemo, "l/memo", ValueType::Str);
  attr(kSecret, "l/secret", ValueType::Str);
  attr(kFriend, "l/friend", ValueType::Ref);
  // The name serves as key id and as ident, so "redacting" shows up as :class/redacting in the
  // expected markers. Both classes redact on a missing key; they differ in the legacy policy
  // alone.
  auto cls = [&](uint64_t id, const char* name, tolvek_core::LegacyPlaintextPolicy legacy) {
    tolvek_core::ProtectionClass c;
    c.id = EntityId(id);
    c.key_id = name;
    c.on_missing_key = tolvek_core::MissingKeyPolicy::Redact;
    c.legacy_plaintext = legacy;
    c.current_epoch = 1;
    schema.insert_class(c);
    idents.insert(tolvek_core::Keyword("class", name), EntityId(id));
  };
  cls(kRedacting, "redacting", tolvek_core::LegacyPlaintextPolicy::Redact);
  cls(kShowing, "showing", tolvek_core::LegacyPlaintextPolicy::PassThrough);
  // The single change takes effect at 2, one past the snapshot's basis, so what tx1 asserted
  // predates the protection.
  auto protect = [&](uint64_t a, uint64_t c) {
    schema.set_protection(EntityId(a),
                          tolvek_core::ProtectionTimeline{{tolvek_core::ProtectionChange{2, EntityId(c)}}});
  };
  protect(kNote, kRedacting);
  // Memo and secret share one class, so the different results for them come from how the value was
  // stored, not from the class.
  protect(kMemo, kShowing);
  protect(kSecret, kShowing);

  // These numbers must agree with the bases passed to from_current_snapshot and
  // with_transaction_at below.
  const EntityId tx1 = EntityId::tx_entity(1), tx2 = EntityId::tx_entity(2);
  std::vector<tolvek_core::Datom> unsealed = {
      {EntityId(kAnn), EntityId(kName), Value::Str("ann"), tx1, true},
      {EntityId(kBen), EntityId(kName), Value::Str("ben"), tx1, true},
      {EntityId(kAnn), EntityId(kNote), Value::Str("n-ann"), tx1, true},
      {EntityId(kBen), EntityId(kNote), Value::Str("n-ben"), tx1, true},
      {EntityId(kAnn), EntityId(kMemo), Value::Str("m-ann"), tx1, true},
      {EntityId(kAnn), EntityId(kFriend), Value::Ref(EntityId(kBen)), tx1, true},
  };
  auto db =
      tolvek_db::Db::from_current_snapshot(1, std::move(schema), std::move(idents), {}, std::move(unsealed));
  // These keys live only in this function and serve to seal one value. The epoch, 1, matches the
  // current_epoch set for the class above.
  tolvek_db::ClassKeys sealing;
  sealing.insert(
      EntityId(kShowing), 1,
      tolvek_crypt::share(tolvek_crypt::SecretKey::from_bytes(std::vector<uint8_t>(32, 0x61)).value()));
  // Uses the schema held by db, because the local one has been moved from by now.
  auto secret = tolvek_db::protect::seal_value(db.schema(), sealing, EntityId(kSecret), Value::Str("s-ann"),
                                               db.interner());
  return db.with_transaction_at(
      2, 2000, {{EntityId(kAnn), EntityId(kSecret), Value::Sealed(secret.value()), tx2, true}});
}

using tolvek_query::test::edn;
using tolvek_test::run_to_end;

// Each helper runs one backend coroutine to its end and returns text. A failed read becomes an
// "err:" string, so it shows up as a mismatch in the comparison.
class LegacyPlaintextTest : public ::testing::Test {
 protected:
  // The backend's answer as EDN text, or "err:<text>".
  std::string datoms(uint8_t index, const std::string& components) {
    // Components follow the order of the chosen index: entity first for EAVT, attribute first for
    // AEVT.
    const Edn parsed = edn(components);
    auto rows = run_to_end(backend_.async_datoms(ClientView::current(), index,
                                                 {parsed.items().begin(), parsed.items().end()}, 0));
    if (!rows.ok()) return "err:" + rows.error().display();
    std::vector<Edn> out;
    // Keeps the entity and value of each row, so a datom of ann prints as [1000 value].
    for (const auto& r : *rows) out.push_back(Edn::Vector({Edn::Long(static_cast<int64_t>(r.e.raw())), r.v}));
    return Edn::Vector(std::move(out)).display();
  }
  std::string query(const std::string& q) {
    auto r = run_to_end(backend_.async_query(ClientView::current(), edn(q), {}, std::nullopt, nullptr));
    return r.ok() ? r->edn.display() : "err:" + r.error().display();
  }
  std::string pull(const std::string& pattern, uint64_t e) {
    auto r = run_to_end(
        backend_.async_pull(ClientView::current(), edn(pattern), Edn::Long(static_cast<int64_t>(e))));
    return r.ok() ? r->display() : "err:" + r.error().display();
  }

  // The hydrator gets an empty key set, so the sealed secret cannot be opened and its class's
  // missing-key policy decides what is shown.
  LocalDbBackend backend_{legacy_db(), "legacy",
                          std::make_shared<tolvek_client::local::FixedHydrator>(
                              std::make_shared<const tolvek_db::Hydrator>(tolvek_db::ClassKeys{}))};
};

TEST_F(LegacyPlaintextTest, EveryReadShowsWhatTheClassAllows) {
  // The marker names the class and the value type but carries nothing of the hidden string.
  const std::string note = "#tolvek/redacted {:class :class/redacting :type :db.type/string}";
  const std::string secret = "#tolvek/redacted {:class :class/showing :type :db.type/string}";
  // The friend appears as a bare :db/id map, since the wildcard does not expand ben's attributes.
  const std::string ann_all =
      "{:db/id 1000 :l/friend {:db/id 1001} :l/memo \"m-ann\" :l/name \"ann\" :l/note " + note +
      " :l/secret " + secret + "}";
  struct Case {
    const char* name;
    std::string got;
    std::string want;  // EDN text
  };
  // All reads run while this array is built, before the first check. A dot after the find element
  // asks for a single value, so those cases expect the value itself and not a list of rows.
  const Case cases[] = {
      {"datoms EAVT", datoms(tolvek_client::kEavt, "[1000 :l/note]"), "[[1000 " + note + "]]"},
      {"datoms AEVT", datoms(tolvek_client::kAevt, "[:l/note]"), "[[1000 " + note + "] [1001 " + note + "]]"},
      {"pattern clause", query("[:find ?v . :where [?e :l/name \"ann\"] [?e :l/note ?v]]"), note},
      {"direct pull named", pull("[:l/note :l/memo]", kAnn), "{:l/memo \"m-ann\" :l/note " + note + "}"},
      {"direct pull wildcard", pull("[*]", kAnn), ann_all},
      {"in-find pull wildcard", query("[:find (pull ?e [*]) . :where [?e :l/name \"ann\"]]"), ann_all},
      {"in-find pull named",
       query("[:find (pull ?e [:l/note :l/memo :l/secret]) . :where [?e :l/name \"ann\"]]"),
       "{:l/memo \"m-ann\" :l/note " + note + " :l/secret " + secret + "}"},
      {"in-find pull nested",
       query("[:find (pull ?e [{:l/friend [:l/note]}]) . :where [?e :l/name \"ann\"]]"),
       "{:l/friend {:l/note " + note + "}}"},
      {"in-find pull reverse",
       query("[:find (pull ?e [{:l/_friend [:l/note :l/memo]}]) . :where [?e :l/name \"ben\"]]"),
       "{:l/_friend [{:l/memo \"m-ann\" :l/note " + note + "}]}"},
  };
  for (const Case& c : cases) {
    // The checks share the same source lines for every case, so the name is what tells a failing
    // case apart.
    SCOPED_TRACE(c.name);
    // The expected text is parsed and printed again, so both sides have the form display() gives.
    EXPECT_EQ(c.got, edn(c.want).display());
    // Looks for the hidden strings directly, and still runs when the comparison above has failed.
    // "m-ann" is not searched for, because its class lets it through.
    EXPECT_EQ(c.got.find("n-ann"), std::string::npos);
    EXPECT_EQ(c.got.find("n-ben"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvek_client_test
