// resolve_eid: the entity an EDN designator names, for pull and for the
// entity and attribute components of a datoms scan.
//
//   n >= 0           the entity n                ("negative entity id")
//   :ident           its entity                  ("unknown ident {}")
//   [attr value]     the entity holding value    ("lookup ref requires [attr value]",
//                    for the attribute            "unknown lookup attribute",
//                                                 "bad lookup value",
//                                                 "lookup ref {} did not resolve")
//   #eid n           the entity n                ("negative entity id", "#eid requires a long")
//   anything else                                ("bad entity position {}")
//
// Every failure is ClientError::Decode with the text shown. Reads the
// database value only; any thread.
#pragma once

#include "client/client_error.h"
#include "core/entity_id.h"
#include "db/database.h"
#include "edn/edn.h"

namespace tolvek_client::local {

ClientResult<tolvek_core::EntityId> resolve_eid(const tolvek_db::Db& db, const tolvek_edn::Edn& designator);

}  // namespace tolvek_client::local
