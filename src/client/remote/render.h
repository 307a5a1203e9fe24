// render_value: a datom value from a peer server as the reader sees it.
// The remote side has no keys and no idents:
//
//   Bool, Long, Double, Str   the same EDN scalar
//   Instant ms                #inst ms
//   Uuid                      #uuid "<32 lower-case hex digits>"
//   Keyword id                the keyword the call's interner names; nil if none
//   Bytes                     #bytes "<lower-case hex>"
//   Ref e                     the long e, clamped to 2^63 - 1
//   Sealed                    #tolvek/redacted {:class <class id, clamped>,
//                                               :type :db.type/<type name>}
//
// The rendering is the local database's (query's boundary::value_to_edn);
// only the naming differs: keywords through the call's interner, no idents.
//
// Pure; any thread (the interner is only read).
#pragma once

#include "core/keyword_interner.h"
#include "core/value.h"
#include "query/edn.h"

namespace tolvek_client::remote {

tolvek_query::Edn render_value(const tolvek_core::Value& value, const tolvek_core::KeywordInterner& interner);

}  // namespace tolvek_client::remote
