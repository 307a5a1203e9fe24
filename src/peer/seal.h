// seal: sealing the values of protected attributes inside transaction forms
// before a transaction leaves the peer.
//
// Each value of an attribute whose current protection names a class is
// replaced by its #tolvek/sealed form, sealed with the class's current key
// from the connection's class keys; everything else passes untouched. Which
// attributes are protected, and what idents and lookup refs name, is decided
// from the caller's database value (the peer's current one), before the
// transaction is applied.
//
// Where values are sealed:
//   [:db/add e a v], [:db/retract e a v]   v
//   [:db/cas e a old new]                  old and new
//   (the same forms written as lists)
//   {a v ...}                              v, or each element of a vector v
// Wherever a form names an attribute (a above, or b of a lookup ref [b v]),
// every way of naming it reaches the same attribute before sealing is
// decided: its ident keyword, its entity id as a non-negative long or as
// #eid n (the form an EntityId from Python takes), or a lookup ref whose
// attribute is named by one of those and which the local database value
// resolves (such as [:db/ident :person/ssn]). In addition:
//   - a lookup ref [b v] whose attribute b is protected has v sealed
//     wherever it names an entity: the entity position (e of an operation
//     form, or :db/id of a map form), a value of an unprotected attribute
//     that is a ref or that the local database does not know (v of an
//     operation form, a map value, or an element of a vector, list or set
//     map value); sealing is deterministic, so the transactor still finds
//     the entity;
//   - entity maps nested in a map form (a map value, or maps inside a
//     vector, list or set value) are sealed by the same rules.
// A value already written as #tolvek/sealed passes unchanged. Keywords that
// are no ident name no protected attribute (they may name attributes the
// same transaction defines), so their values pass, save the lookup refs
// and entity maps among them.
//
// Plain synchronous functions; the inputs are borrowed (forms consumed) and
// nothing is shared or kept. Safe from any thread; the interner given to
// list_form, map_form and seal_one receives the keywords of sealed values
// and is the caller's own.
#pragma once

#include <cstdint>
#include <vector>

#include "core/entity_id.h"
#include "core/keyword_interner.h"
#include "core/result.h"
#include "db/class_keys.h"
#include "db/database.h"
#include "edn/edn.h"
#include "peer/peer_error.h"

namespace tolvek_peer::seal {

// The forms with every protected value sealed, in the order they came.
// When no attribute of the database has ever been protected, the forms come
// back as given, whatever they hold. The first failure ends the call.
tolvek_core::Result<std::vector<tolvek_edn::Edn>, PeerError> seal_forms(const tolvek_db::Db& db,
                                                                        const tolvek_db::ClassKeys& keys,
                                                                        std::vector<tolvek_edn::Edn> forms);

// One vector or list form; answered as the same kind. A form that is no
// :db/add, :db/retract or :db/cas operation comes back unchanged.
tolvek_core::Result<tolvek_edn::Edn, PeerError> list_form(const tolvek_db::Db& db,
                                                          const tolvek_db::ClassKeys& keys,
                                                          tolvek_core::KeywordInterner& interner,
                                                          const tolvek_edn::Edn& form);

// One map form (an entity map); answered as a map with the same keys.
tolvek_core::Result<tolvek_edn::Edn, PeerError> map_form(const tolvek_db::Db& db,
                                                         const tolvek_db::ClassKeys& keys,
                                                         tolvek_core::KeywordInterner& interner,
                                                         const tolvek_edn::Edn& map);

// The sealed form of `value` for the protected attribute `attr`: converted
// to the attribute's typed value and sealed under its current class at the
// class's current epoch. Fails with PeerError::TxForm (no typed value),
// PeerError::NoKey (no key for the class at that epoch) or PeerError::Protect.
tolvek_core::Result<tolvek_edn::Edn, PeerError> seal_one(const tolvek_db::Db& db,
                                                         const tolvek_db::ClassKeys& keys,
                                                         tolvek_core::KeywordInterner& interner,
                                                         tolvek_core::EntityId attr,
                                                         const tolvek_edn::Edn& value);

}  // namespace tolvek_peer::seal
