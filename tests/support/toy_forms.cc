/*
 * Plans one transaction in two passes: the forms are first flattened into a list of single adds
 * and retracts, and once the tempids have entity ids, each operation is checked against the
 * current values and turned into datoms. The passes are separate because a ref may name a tempid
 * that only a later form introduces, and because the partition of a new entity depends on all its
 * operations. A refusal at any depth is thrown as Refused and becomes an error result in
 * plan_transaction, which also puts the counters back. A Planner gathers the state of one
 * transaction, so each call makes a new one.
 */
#include "tests/support/toy_forms.h"

#include <optional>
#include <set>
#include <variant>

#include "db/bootstrap.h"
#include "db/schema_datoms.h"
#include "edn/boundary.h"

namespace tolvek_test {

namespace {

using tolvek_core::Attribute;
using tolvek_core::Datom;
using tolvek_core::EntityId;
using tolvek_core::Value;
using tolvek_core::ValueType;
using tolvek_edn::Edn;
using Designator = std::variant<EntityId, std::string>;  // resolved, or a tempid

struct Refused {
  std::string why;
};

// The value stays unconverted EDN until apply, because a string may be a tempid of a ref
// attribute, and tempids have no ids while forms are still being read.
struct Op {
  bool add;
  Designator e;
  EntityId a;
  Edn v;
};

class Planner {
 public:
  Planner(const tolvek_db::Db& db, tolvek_core::KeywordInterner& interner, EntityCounters& counters)
      : db_(db), interner_(interner), counters_(counters) {}

  PlannedTx plan(const Edn& forms, uint64_t t, int64_t instant) {
    if (!forms.is(Edn::Kind::Vector) && !forms.is(Edn::Kind::List)) throw Refused{"tx-data must be a vector"};
    for (const Edn& form : forms.items()) read_form(form);
    allocate();
    PlannedTx out;
    const EntityId tx = EntityId::tx_entity(t);
    // This datom skips apply and its duplicate check, so even an empty vector of forms yields a
    // transaction of one datom.
    out.datoms.push_back(
        Datom{tx, EntityId(tolvek_db::builtin::TX_INSTANT), Value::Instant(instant), tx, true});
    for (const Op& op : ops_) apply(op, tx, out.datoms);
    out.tempids = allocated_;
    return out;
  }

 private:
  void read_form(const Edn& form) {
    if (form.is(Edn::Kind::Vector) || form.is(Edn::Kind::List)) {
      const auto items = form.items();
      if (items.size() != 4 || !items[0].is(Edn::Kind::Keyword)) throw Refused{"bad form " + form.display()};
      const auto op = items[0].keyword_value().display();
      if (op != ":db/add" && op != ":db/retract") throw Refused{"unknown operation " + op};
      ops_.push_back(Op{op == ":db/add", designator(items[1]), attribute(items[2]), items[3]});
      return;
    }
    if (form.is(Edn::Kind::Map)) {
      const Edn* id = form.get(Edn::keyword("db/id"));
      // Maps without an id are named toy.anon/0, toy.anon/1 and so on. These names go through the
      // same allocation as written tempids, so they also appear in the returned tempids.
      const Designator e =
          id ? designator(*id) : Designator(std::string("toy.anon/") + std::to_string(anon_++));
      for (const auto& [k, v] : form.pairs()) {
        if (k.is(Edn::Kind::Keyword) && k.keyword_value().display() == ":db/id") continue;
        const EntityId a = attribute(k);
        const Attribute* attr = db_.schema().get(a);
        const bool many = attr && attr->cardinality == tolvek_core::Cardinality::Many;
        // For a cardinality-many attribute, [:color/red :color/blue] becomes two adds and an empty
        // collection becomes none. A lookup ref is a vector too, so for such an attribute it has
        // to stand inside a collection. For a cardinality-one attribute the vector is passed on
        // whole.
        if (many && (v.is(Edn::Kind::Vector) || v.is(Edn::Kind::Set) || v.is(Edn::Kind::List))) {
          for (const Edn& item : v.items()) ops_.push_back(Op{true, e, a, item});
        } else {
          ops_.push_back(Op{true, e, a, v});
        }
      }
      return;
    }
    throw Refused{"bad form " + form.display()};
  }

  Designator designator(const Edn& e) {
    if (e.is(Edn::Kind::Str)) {
      note_tempid(std::string(e.text()));
      return std::string(e.text());
    }
    return resolve_entity(e);
  }

  // The order of first mention decides the order of ids. Only strings in entity position are
  // noted, so a tempid used solely as a ref value gets no id and apply refuses it.
  void note_tempid(const std::string& tempid) {
    if (std::find(tempid_order_.begin(), tempid_order_.end(), tempid) == tempid_order_.end())
      tempid_order_.push_back(tempid);
  }

  // A non-negative long is taken as an id without checking that the entity exists. Idents and
  // lookup refs are searched in the database before this transaction, so they cannot find what an
  // earlier form of the same transaction adds.
  EntityId resolve_entity(const Edn& e) const {
    if (e.is(Edn::Kind::Long) && e.long_value() >= 0) return EntityId(static_cast<uint64_t>(e.long_value()));
    if (e.is(Edn::Kind::Keyword)) {
      if (auto id = db_.idents().entid(e.keyword_value())) return *id;
      throw Refused{"unknown ident " + e.display()};
    }
    if (e.is(Edn::Kind::Vector) && e.items().size() == 2) {
      const EntityId a = attribute(e.items()[0]);
      if (auto v = value_of(a, e.items()[1])) {
        if (auto found = db_.lookup(a, *v)) return *found;
      }
      throw Refused{"lookup ref found nothing: " + e.display()};
    }
    throw Refused{"bad entity " + e.display()};
  }

  EntityId attribute(const Edn& a) const {
    EntityId id;
    if (a.is(Edn::Kind::Keyword)) {
      auto found = db_.idents().entid(a.keyword_value());
      if (!found) throw Refused{"unknown attribute " + a.display()};
      id = *found;
    } else if (a.is(Edn::Kind::Long) && a.long_value() >= 0) {
      id = EntityId(static_cast<uint64_t>(a.long_value()));
    } else {
      throw Refused{"bad attribute " + a.display()};
    }
    // An id or ident that names an entity which is no attribute is refused here. Later code relies
    // on this and uses the schema entry of an accepted attribute without a null check.
    if (!db_.schema().get(id)) throw Refused{"unknown attribute " + a.display()};
    return id;
  }

  // The stored value of `v` for attribute `a` (tempids not allowed).
  std::optional<Value> value_of(EntityId a, const Edn& v) const {
    const Attribute* attr = db_.schema().get(a);
    switch (attr->value_type) {
      case ValueType::Keyword:
        if (v.is(Edn::Kind::Keyword)) return Value::Keyword(interner_.intern(v.keyword_value()));
        return std::nullopt;
      case ValueType::Ref:
        // apply resolves tempids before it calls this, so a string gets here only as the value in
        // a lookup ref, which is then refused as finding nothing.
        if (v.is(Edn::Kind::Str)) return std::nullopt;
        return Value::Ref(resolve_entity(v));
      case ValueType::Double:
        if (v.is(Edn::Kind::Long)) return Value::Double(static_cast<double>(v.long_value()));
        break;
      case ValueType::Instant:
        if (v.is(Edn::Kind::Long)) return Value::Instant(v.long_value());
        break;
      default:
        break;
    }
    auto converted = tolvek_edn::boundary::edn_to_value(&db_, v, nullptr);
    // The conversion follows the EDN kind, not the attribute, so the type is compared afterwards:
    // the long 1 for a string attribute ends as a bad value.
    if (converted && converted->value_type() == attr->value_type) return converted;
    return std::nullopt;
  }

  // One operation on a schema attribute is enough to put its entity in partition 0. With fresh
  // counters, a schema tempid gets id 1000, while another gets (2 << 42) | 1, which is
  // 8796093022209.
  void allocate() {
    std::set<std::string> schema_entities;
    for (const Op& op : ops_)
      if (auto* tempid = std::get_if<std::string>(&op.e))
        if (tolvek_db::schemadatoms::is_schema_attribute(op.a)) schema_entities.insert(*tempid);
    // Written tempids were noted while reading, so this pass adds just the generated names, which
    // get their ids after the written ones.
    for (const Op& op : ops_)
      if (auto* tempid = std::get_if<std::string>(&op.e)) note_tempid(*tempid);
    for (const auto& tempid : tempid_order_) {
      const bool schema = schema_entities.count(tempid) != 0;
      const EntityId id =
          schema ? EntityId(counters_.schema++) : EntityId((uint64_t{2} << 42) | counters_.user++);
      allocated_.emplace(tempid, id);
    }
  }

  EntityId entity(const Designator& d) const {
    if (auto* id = std::get_if<EntityId>(&d)) return *id;
    return allocated_.at(std::get<std::string>(d));
  }

  void apply(const Op& op, EntityId tx, std::vector<Datom>& out) {
    const EntityId e = entity(op.e);
    const Attribute* attr = db_.schema().get(op.a);
    Value v;
    if (attr->value_type == ValueType::Ref && op.v.is(Edn::Kind::Str)) {
      auto it = allocated_.find(std::string(op.v.text()));
      if (it == allocated_.end()) throw Refused{"unknown tempid " + op.v.display()};
      v = Value::Ref(it->second);
    } else if (auto converted = value_of(op.a, op.v)) {
      v = *converted;
    } else {
      const auto* ident = db_.idents().ident(op.a);
      throw Refused{"bad value " + op.v.display() + " for " + (ident ? ident->display() : op.a.display())};
    }
    // This is a reference into the overlay, so the changes below are what later operations on the
    // same entity and attribute see.
    auto& current = overlay(e, op.a);
    const bool present = std::find(current.begin(), current.end(), v) != current.end();
    if (!op.add) {
      if (!present) return;
      out.push_back(Datom{e, op.a, v, tx, false});
      current.erase(std::find(current.begin(), current.end(), v));
      return;
    }
    if (present) return;
    if (attr->cardinality == tolvek_core::Cardinality::One) {
      // Replacing "Ann" with "Anna" emits the retraction of "Ann" first and then the addition.
      // Adding "Ann" again has already returned above, so it emits nothing.
      for (const Value& old : current) out.push_back(Datom{e, op.a, old, tx, false});
      current.clear();
    }
    out.push_back(Datom{e, op.a, v, tx, true});
    current.push_back(v);
  }

  // The first use of a pair copies its values from the database, and later uses work on that copy.
  // References stay valid because inserting into a std::map does not move its other elements.
  std::vector<Value>& overlay(EntityId e, EntityId a) {
    auto key = std::make_pair(e, a);
    auto it = overlay_.find(key);
    if (it == overlay_.end()) it = overlay_.emplace(key, db_.values(e, a)).first;
    return it->second;
  }

  const tolvek_db::Db& db_;
  tolvek_core::KeywordInterner& interner_;
  EntityCounters& counters_;
  std::vector<Op> ops_;
  std::vector<std::string> tempid_order_;
  std::map<std::string, EntityId> allocated_;
  std::map<std::pair<EntityId, EntityId>, std::vector<Value>> overlay_;
  uint64_t anon_ = 0;
};

}  // namespace

tolvek_core::Result<PlannedTx, std::string> plan_transaction(const tolvek_db::Db& db,
                                                             tolvek_core::KeywordInterner& interner,
                                                             EntityCounters& counters, const Edn& forms,
                                                             uint64_t t, int64_t instant) {
  // Ids may already have been taken when apply refuses a value, so the counters are restored to
  // let the next accepted transaction use the same ids.
  EntityCounters before = counters;
  try {
    Planner planner(db, interner, counters);
    return planner.plan(forms, t, instant);
  } catch (const Refused& r) {
    counters = before;
    return tolvek_core::Err(r.why);
  }
}

}  // namespace tolvek_test
