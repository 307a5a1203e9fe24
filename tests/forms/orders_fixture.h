// A small order database for the transaction-form tests.
//
//   :order/id        long, unique identity   order 1000 has id 7
//   :order/customer  ref
//   :order/total     double                  order 1000 totals 7.0
//   :order/at        instant
//   :order/color     keyword                 order 1000 is :color/red
//   :order/blob      bytes
//   :order/code      uuid
//   :order/note      string
//   :order/loose     an ident without a schema entry
//
// Built fresh per call; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/attribute.h"
#include "core/datom.h"
#include "core/keyword.h"
#include "core/keyword_interner.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/database.h"
#include "db/idents.h"

namespace tolvek_forms_test {

using tolvek_core::EntityId;
using tolvek_core::ValueType;

// Entity ids of the fixture: the attributes take 100 to 108 and the order takes 1000, so they
// collide neither with one another nor with the attribute id 10 that name() writes. Tests quote
// some of them inside expected texts, such as EntityId(108) for kLoose, so renumbering changes
// those too.
inline constexpr uint64_t kOrderId = 100;
inline constexpr uint64_t kCustomer = 101;
inline constexpr uint64_t kTotal = 102;
inline constexpr uint64_t kAt = 103;
inline constexpr uint64_t kColor = 104;
inline constexpr uint64_t kBlob = 105;
inline constexpr uint64_t kCode = 106;
inline constexpr uint64_t kNote = 107;
inline constexpr uint64_t kLoose = 108;
inline constexpr uint64_t kOrder = 1000;

// Uniqueness stays absent unless passed; fields not set here keep the defaults of Attribute.
inline tolvek_core::Attribute attribute(uint64_t id, ValueType type,
                                        std::optional<tolvek_core::Unique> unique = std::nullopt) {
  tolvek_core::Attribute a;
  a.id = EntityId(id);
  a.value_type = type;
  a.unique = unique;
  return a;
}

// Parts of a database that must agree with each other: a keyword datom holds an id handed out by
// this same interner, so both have to go into the same Db.
struct OrderParts {
  tolvek_core::Schema schema;
  tolvek_db::Idents idents;
  tolvek_core::KeywordInterner interner;
  std::vector<tolvek_core::Datom> datoms;

  // Every datom carries transaction entity 1, the same 1 that build() hands to the snapshot.
  void add(uint64_t e, uint64_t a, tolvek_core::Value v) {
    datoms.push_back(
        tolvek_core::Datom{EntityId(e), EntityId(a), std::move(v), EntityId::tx_entity(1), true});
  }
  // Registers the ident twice, in the lookup table and as a datom whose value is the interned
  // keyword, so that both views of the database give the same name.
  void name(uint64_t id, const char* text) {
    const auto kw = tolvek_core::Keyword::parse(text);
    idents.insert(kw, EntityId(id));
    add(id, 10 /* :db/ident */, tolvek_core::Value::Keyword(interner.intern(kw)));
  }
  // Moves every member out, hence the && qualifier: call it once, on a temporary or through
  // std::move.
  tolvek_db::Db build() && {
    return tolvek_db::Db::from_current_snapshot(1, std::move(schema), std::move(idents), std::move(interner),
                                                std::move(datoms));
  }
};

inline OrderParts order_parts() {
  OrderParts p;
  p.schema.insert(attribute(kOrderId, ValueType::Long, tolvek_core::Unique::Identity));
  p.schema.insert(attribute(kCustomer, ValueType::Ref));
  p.schema.insert(attribute(kTotal, ValueType::Double));
  p.schema.insert(attribute(kAt, ValueType::Instant));
  p.schema.insert(attribute(kColor, ValueType::Keyword));
  p.schema.insert(attribute(kBlob, ValueType::Bytes));
  p.schema.insert(attribute(kCode, ValueType::Uuid));
  p.schema.insert(attribute(kNote, ValueType::Str));
  p.name(kOrderId, "order/id");
  p.name(kCustomer, "order/customer");
  p.name(kTotal, "order/total");
  p.name(kAt, "order/at");
  p.name(kColor, "order/color");
  p.name(kBlob, "order/blob");
  p.name(kCode, "order/code");
  p.name(kNote, "order/note");
  // Has no schema line above, so the keyword resolves to 108 while a use of 108 as an attribute is
  // refused.
  p.name(kLoose, "order/loose");
  p.add(kOrder, kOrderId, tolvek_core::Value::Long(7));
  p.add(kOrder, kTotal, tolvek_core::Value::Double(7.0));
  p.add(kOrder, kColor,
        tolvek_core::Value::Keyword(p.interner.intern(tolvek_core::Keyword::parse("color/red"))));
  return p;
}

// order_parts() yields a temporary, which is what build() requires.
inline tolvek_db::Db order_db() { return order_parts().build(); }

}  // namespace tolvek_forms_test
